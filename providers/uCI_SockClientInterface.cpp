/*
 * Shared base of the socket client providers. The constructor routes the socket's data, close and
 * error events to this object, and the destructor detaches them before the socket is destroyed.
 * Address setters and InternalSetConfiguration change the socket's settings under the provider
 * lock held exclusively. When Moves() says an open socket would reach another peer, they close it
 * first. Only a configuration change marks the socket for ReopenIfMoved to open again. The remote
 * "host:port" is copied into peer_ under its own mutex, so failure texts built on the work thread
 * can name the peer without calling the socket's getters.
 */
#include "providers/uCI_SockClientInterface.h"

#include <utility>

#include "ci/uConfigString.h"

namespace uCI_SockClientInterface {

using uSynchronizer::TReadLock;
using uSynchronizer::TWriteLock;

namespace {

// Keeps only the low 16 bits of the integer read. For example, 70000 becomes 4464 and -1 becomes
// 65535. A key that is missing or does not convert gives nullopt, so the setting stays as it was.
std::optional<std::uint16_t> PortKey(const std::string& config, const char* key) {
  std::int32_t number = 0;
  if (!uConfigString::GetConfigInteger(config, key, number)) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(number) & 0xFFFFu);
}

std::optional<std::string> TextKey(const std::string& config, const char* key) {
  std::string text;
  if (!uConfigString::GetConfigString(config, key, text)) return std::nullopt;
  return text;
}

}  // namespace

// Each key is looked up on its own with exactly this spelling, so any subset may be present.
TAddressKeys ReadAddressKeys(const std::string& config) {
  return {TextKey(config, "host"), PortKey(config, "port"), TextKey(config, "LocalIP"),
          PortKey(config, "LocalPort")};
}

// Puts a backslash before each ';', '(', ')' and '\'. For example, "a;b" becomes "a\;b" and "c\d"
// becomes "c\\d".
std::string EscapeValue(const std::string& value) {
  std::string escaped;
  for (const char c : value) {
    if (c == ';' || c == '(' || c == ')' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

TCommunicationSockClientInterface::TCommunicationSockClientInterface(const std::string& className)
    : TCommunicationInternalBufferInterface(className),
      socket_(std::make_unique<uInetSocket::TInetSocket>()) {
  // The handlers point at this object, which is why the destructor empties them before the socket
  // is reset.
  socket_->SetOnDataReceived({this, &TCommunicationSockClientInterface::DataReceived});
  socket_->SetOnSocketClosed({this, &TCommunicationSockClientInterface::SocketClosed});
  socket_->SetOnSocketError({this, &TCommunicationSockClientInterface::SocketError});
}

TCommunicationSockClientInterface::~TCommunicationSockClientInterface() {
  DetachSocket();
  socket_.reset();  // ends the work thread and closes the socket
}

void TCommunicationSockClientInterface::DetachSocket() {
  socket_->SetOnDataReceived({});
  socket_->SetOnSocketClosed({});
  socket_->SetOnSocketError({});
}

// Answers its own interface and leaves every other IID to the buffer base.
uInterfaces::HRESULT TCommunicationSockClientInterface::QueryInterface(
    const uInterfaces::TGUID& iid, void** object) {
  if (iid == ICommunicationSockClientInterface::IID)
    return uMyInterfacedObject::AnswerInterface<ICommunicationSockClientInterface>(this, object);
  return TCommunicationInternalBufferInterface::QueryInterface(iid, object);
}

// ---- addresses

std::string TCommunicationSockClientInterface::GetHost() {
  TReadLock hold(ProviderLock());
  return socket_->GetRemoteHost();
}

void TCommunicationSockClientInterface::SetHost(const std::string& host) {
  TWriteLock hold(ProviderLock());
  TAddressKeys keys;
  // Only the host is set, so Moves judges just this one change against the open socket.
  keys.Host = host;
  if (IsOpen() && Moves(keys)) socket_->Close(false);
  socket_->SetRemoteHost(host);
  // Updates the peer text so that later failure reasons name the new host.
  RememberPeer();
}

std::uint16_t TCommunicationSockClientInterface::GetPort() {
  TReadLock hold(ProviderLock());
  return static_cast<std::uint16_t>(socket_->GetRemotePort());
}

void TCommunicationSockClientInterface::SetPort(std::uint16_t port) {
  TWriteLock hold(ProviderLock());
  TAddressKeys keys;
  keys.Port = port;
  if (IsOpen() && Moves(keys)) socket_->Close(false);
  socket_->SetRemotePort(port);
  RememberPeer();
}

std::string TCommunicationSockClientInterface::GetLocalIP() {
  TReadLock hold(ProviderLock());
  return socket_->GetLocalIP();
}

void TCommunicationSockClientInterface::SetLocalIP(const std::string& ip) {
  TWriteLock hold(ProviderLock());
  TAddressKeys keys;
  keys.LocalIP = ip;
  if (IsOpen() && Moves(keys)) socket_->Close(false);
  // No RememberPeer here, because the peer text holds only the remote host and port.
  socket_->SetLocalIP(ip);
}

std::uint16_t TCommunicationSockClientInterface::GetLocalPort() {
  TReadLock hold(ProviderLock());
  return static_cast<std::uint16_t>(socket_->GetLocalPort());
}

void TCommunicationSockClientInterface::SetLocalPort(std::uint16_t port) {
  TWriteLock hold(ProviderLock());
  TAddressKeys keys;
  keys.LocalPort = port;
  if (IsOpen() && Moves(keys)) socket_->Close(false);
  socket_->SetLocalPort(port);
}

std::string TCommunicationSockClientInterface::Peer() {
  std::lock_guard lock(peerMutex_);
  return peer_;
}

void TCommunicationSockClientInterface::RememberPeer() {
  std::string peer = socket_->GetRemoteHost() + ":" + std::to_string(socket_->GetRemotePort());
  std::lock_guard lock(peerMutex_);
  peer_ = std::move(peer);
}

std::string TCommunicationSockClientInterface::GetConfiguration() {
  TReadLock hold(ProviderLock());
  // Host and LocalIP are escaped so they read back unchanged; the ports are written as plain
  // decimals.
  return TCommunicationInternalBufferInterface::GetConfiguration() +
         ";host=" + EscapeValue(socket_->GetRemoteHost()) +
         ";port=" + std::to_string(socket_->GetRemotePort()) +
         ";LocalIP=" + EscapeValue(socket_->GetLocalIP()) +
         ";LocalPort=" + std::to_string(socket_->GetLocalPort());
}

std::string TCommunicationSockClientInterface::GetAddress() {
  TReadLock hold(ProviderLock());
  return TCommunicationInternalBufferInterface::GetAddress() +
         ";host=" + EscapeValue(socket_->GetRemoteHost()) +
         ";port=" + std::to_string(socket_->GetRemotePort());
}

bool TCommunicationSockClientInterface::InternalSetConfiguration(const std::string& config) {
  TWriteLock hold(ProviderLock());
  try {
    // ReadAddressKeys has to come first, since Moves judges the keys before any of them is stored.
    const TAddressKeys keys = ReadAddressKeys(config);
    // Closed here, before the new settings are stored: a close left to the work thread
    // would let an Open that comes first find the old connection still up.
    if (IsOpen() && Moves(keys)) {
      socket_->Close(false);
      // Only this path sets the flag; opening again waits for ReopenIfMoved once the whole
      // configuration is stored.
      moved_ = true;
    }
    if (keys.Host) socket_->SetRemoteHost(*keys.Host);
    if (keys.Port) socket_->SetRemotePort(*keys.Port);
    if (keys.LocalIP) socket_->SetLocalIP(*keys.LocalIP);
    if (keys.LocalPort) socket_->SetLocalPort(*keys.LocalPort);
    // Called even when no remote key was given, which leaves the text unchanged.
    RememberPeer();
    return true;
  } catch (const std::exception&) {
    // A setter that raised makes the configuration fail, but settings stored before it stay.
    return false;
  }
}

void TCommunicationSockClientInterface::ReopenIfMoved() {
  // The flag is cleared as it is read, so a second call without a new move opens nothing.
  if (!std::exchange(moved_, false)) return;
  if (!InternalOpen()) DoError("Open", {}, 0);  // carries the reason InternalOpen noted
}

// ---- transport

bool TCommunicationSockClientInterface::InternalClose(bool force) {
  TWriteLock hold(ProviderLock());
  return socket_->Close(force);
}

std::int32_t TCommunicationSockClientInterface::InternalWriteString(const std::string& text) {
  // Clearing the error first means a failed Send reads its own error, not a stale one. A failure
  // that sets none gives code 0 and the text "no reason given".
  ClearSocketError();
  // On success the whole text counts as written.
  if (socket_->Send(text)) return static_cast<std::int32_t>(text.size());
  const std::int32_t code = uWinSock::SockGetLastError();
  DoError("InternalWriteString", {text, Reason(uWinSock::SockGetLastErrorText())}, code);
  return 0;
}

// ---- failures

std::string TCommunicationSockClientInterface::Reason(const std::string& text) {
  const std::string peer = Peer();
  if (text.empty()) return peer + ": no reason given";
  // The connect and send texts of the socket layer already name the address.
  if (text.find(peer) != std::string::npos) return text;
  return peer + ": " + text;
}

void TCommunicationSockClientInterface::ClearSocketError() {
  uWinSock::SockSetLastError(0, {});
}

void TCommunicationSockClientInterface::NoteSocketFailure() {
  const std::int32_t code = uWinSock::SockGetLastError();
  // The code is read before Reason runs, which takes a mutex, so the stored errno is the one the
  // failure left.
  NoteFailure(Reason(uWinSock::SockGetLastErrorText()), code);
}

// ---- the socket's events

void TCommunicationSockClientInterface::DataReceived(uInetSocket::TInetSocketCustom* /*sender*/,
                                                     const uInetSocket::TInetSocketPacket& packet) {
  DoReadString(packet.Data);  // the sender's address is not looked at
}

void TCommunicationSockClientInterface::SocketClosed(uInetSocket::TInetSocketCustom* /*sender*/) {
  // The provider closes a socket it moves itself, so this is a connection that ended
  // (the peer closed or reset it, or a keep-alive probe found it dead). On the work thread
  // the last socket error is the one that ended it.
  const std::int32_t code = uWinSock::SockGetLastError();
  DoError(
      "SocketClosed",
      {Reason(code == 0 ? std::string("the connection ended") : uWinSock::SockGetLastErrorText()) +
       "; the connection was closed"},
      code);
}

void TCommunicationSockClientInterface::SocketError(uInetSocket::TInetSocketCustom* /*sender*/,
                                                    const std::string& methodName,
                                                    const std::string& message,
                                                    const std::string& exceptionClass) {
  // The three texts pass through unchanged with code 0; no peer is added to them.
  DoError("SocketError", {methodName, message, exceptionClass}, 0);
}

}  // namespace uCI_SockClientInterface
