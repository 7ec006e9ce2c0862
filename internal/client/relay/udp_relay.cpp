// The UDP relay channel of a relay connection: after the relay's offer, a token exchange on
// a connected UDP socket, then one frame per datagram both ways while the TLS connection
// carries everything else. Each attempt has a generation, so that the end of an old channel
// never touches a newer one.
#include <fmt/format.h>

#include "internal/client/relay/relay_client.h"
#include "internal/client/relay/udp_server.h"
#include "internal/util/debug/log.h"

namespace qn::relay {

namespace rp = relayprotocol;

// The write is taken under udpMu_ so it never falls between the check and the set that
// startUdpRelay and endUdpChannel make under the same lock; a plain load of the atomic stays
// possible without the lock.
void relayClientImpl::setUdpState(std::uint16_t state) {
  std::lock_guard lk(udpMu_);
  udpState_.store(state);
}

// Runs one channel attempt on the calling thread, from the relay's offer to its end. It claims the
// idle state and a fresh generation, then dials the relay's UDP port and publishes the socket.
// After that it exchanges the token, marks the channel connected and reads until the socket fails.
// Every return, early or late, passes through End's destructor.
void relayClientImpl::startUdpRelay(const Scope& ctx, std::optional<ip::Addr> relayIP, std::uint16_t port,
                                    rp::Token token) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(udpMu_);
    // An offer while a channel is connecting or up is not taken.
    if (udpState_.load() != kUdpIdle) return;
    udpState_.store(kUdpConnecting);
    generation = ++udpGeneration_;
  }
  // End ties the teardown to this frame. Whichever return is taken, endUdpChannel runs with this
  // attempt's generation, so a failed dial or handshake still gives up the socket and, if the
  // attempt is the newest, resets the state.
  struct End {
    relayClientImpl* self;
    std::uint64_t generation;
    ~End() { self->endUdpChannel(generation); }
  } end{this, generation};

  // An offer without an IPv4 relay address ends the attempt at once; End still runs.
  if (!relayIP) {
    logger_.Error("Starting UDP client failed: the relay is not reached over IPv4");
    return;
  }
  platform::UdpAddr relay{*relayIP, port};
  auto dialed = platform::DialUDP(0, relay);
  if (!dialed.ok()) {
    logger_.Error("Starting UDP client failed: {}", dialed.error().Text());
    return;
  }
  std::shared_ptr<platform::UdpSocket> socket = std::move(*dialed);
  {
    std::lock_guard lk(udpMu_);
    // The relay connection closed (closeUdp) or a newer attempt began meanwhile.
    if (generation != udpGeneration_ || udpState_.load() != kUdpConnecting) {
      (void)socket->Close();
      return;
    }
    // Publishing the socket with its generation lets sendUdp, the ping loop and closeUdp reach it.
    // From here on, closeUdp can cut the handshake short by closing it.
    udpConn_ = socket;
    udpConnGeneration_ = generation;
    raddr_ = relay;
  }
  if (auto st = initUdpMessages(ctx, *socket, relay, token); !st.ok()) {
    logger_.Error("{}", st.error().Text());
    return;
  }
  {
    std::lock_guard lk(udpMu_);
    // Checked again because the handshake ran without the lock. If a closeUdp or a newer offer
    // came meanwhile, the attempt is left to End, which closes the socket only if it is still
    // udpConn_.
    if (generation != udpGeneration_ || udpState_.load() != kUdpConnecting) return;
    udpState_.store(kUdpConnected);
  }
  reportUdpRelay(true);
  logger_.Debug("Udp Relay connected");
  Scope channel = ctx.Child();
  // The channel ends with the socket: closeUdp closes it, and the read below then fails.
  runUdpChannel(channel, generation, socket);
  // Cancelling the child scope stops the ping loop that runUdpChannel started on it.
  channel.Cancel();
}

// Sends the token and waits up to kHandshakeLimit for one datagram. The reply is accepted only
// from the dialed address and port and only at exactly rp::kTokenSize bytes, and those bytes are
// then sent back. Any error goes to startUdpRelay, which leaves the teardown to End.
Status relayClientImpl::initUdpMessages(const Scope& ctx, platform::UdpSocket& socket, const platform::UdpAddr& relay,
                                        const rp::Token& token) {
  if (auto sent = socket.Write(token); !sent.ok()) return sent.error();
  // Large enough for any datagram, so a reply is judged by its real size, never cut to fit.
  std::vector<std::uint8_t> reply(rp::kMaxFrame);
  Scope limited = ctx.WithTimeout(kHandshakeLimit);
  auto got = socket.ReadFrom(limited, reply);
  if (!got.ok()) {
    // Only the expiry of the limit itself is reported as a handshake timeout; if the outer scope
    // ended too, the read's own error is returned.
    if (limited.Done() && !ctx.Done()) {
      return Error(fmt::format("read udp {}: i/o timeout (no answer to the token within {}s)", relay.String(),
                               std::chrono::duration_cast<std::chrono::seconds>(kHandshakeLimit).count()),
                   ErrorKind::kDeadlineExceeded);
    }
    return got.error();
  }
  // Unmap lets an IPv4-mapped IPv6 sender address compare equal to the plain IPv4 relay address.
  if (got->from.ip.Unmap() != relay.ip.Unmap() || got->from.port != relay.port) {
    logger_.Error("Unexpected relay ip/port: {}/{}, expected was: {}/{}", got->from.ip.Unmap().String(),
                  got->from.port, relay.ip.Unmap().String(), relay.port);
    return Error("ip/port mismatch", ErrorKind::kNetwork);
  }
  if (got->size != rp::kTokenSize) {
    Error e(fmt::format("Unexpected message length from relay udp: {}", got->size), ErrorKind::kDecode);
    logger_.Error("{}", e.Text());
    return e;
  }
  // What goes back is the relay's reply, not the token sent first.
  if (auto sent = socket.Write(std::span(reply.data(), rp::kTokenSize)); !sent.ok()) {
    logger_.Error("{}", sent.error().Text());
    return sent.error();
  }
  return Ok();
}

// Reads channel datagrams until the socket fails, passing data to deliver and pongs to the pong
// deadline. The ping loop runs beside it as a task on the same channel scope.
void relayClientImpl::runUdpChannel(const Scope& channel, std::uint64_t generation,
                                    std::shared_ptr<platform::UdpSocket> socket) {
  tasks_.Go([this, channel, generation] { pingUDPLoop(channel, generation); });
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[rp::kMaxFrame]);
  std::span<std::uint8_t> in(buffer.get(), rp::kMaxFrame);
  while (!channel.Done()) {
    auto got = socket->ReadFrom(channel, in);
    if (!got.ok()) {
      bool missed = false;
      {
        std::lock_guard lk(udpMu_);
        // Only the pong deadline's callback sets udpPongMissed_, and it does so just before
        // closing the socket. A match with this generation therefore tells the missed pong apart
        // from any other read failure.
        missed = udpPongMissed_ == generation;
      }
      if (missed) {
        logger_.Error("read udp {}: i/o timeout (no pong within {}s)", socket->LocalAddr().String(),
                      std::chrono::duration_cast<std::chrono::seconds>(kPongLimit).count());
      } else {
        logger_.Error("{}", got.error().Text());
      }
      return;
    }
    // The span stays within the buffer while the real size goes in separately, so the parser can
    // flag a datagram whose header length disagrees with what arrived.
    auto d = rp::ParseChannelDatagram(in.first(std::min(got->size, in.size())), got->size);
    switch (d.kind) {
      case rp::ChannelDatagram::Kind::kTooShort:
        logger_.Error("Unexpected message length from relay udp: {}", got->size);
        break;
      case rp::ChannelDatagram::Kind::kLengthMismatch:
        debug::Logf("Client message length: {} does not match length in header: {} + 3\n", got->size,
                    d.headerLength);
        break;
      case rp::ChannelDatagram::Kind::kData:
        deliver(d.id, d.datagram);
        break;
      case rp::ChannelDatagram::Kind::kPong: {
        {
          std::lock_guard lk(udpMu_);
          // The generation check keeps a pong read on an old channel from disarming a newer
          // channel's deadline.
          if (udpPongDeadline_ && udpConnGeneration_ == generation) {
            udpPongDeadline_->Stop();
            udpPongDeadline_.reset();
          }
        }
        udpPinger_.pongReceived();
        break;
      }
      case rp::ChannelDatagram::Kind::kIgnored:
        break;
    }
  }
}

// Every kPingInterval it arms a kPongLimit deadline and sends a ping over the channel. A pong read
// by runUdpChannel disarms the deadline; if the deadline fires first, it closes the socket, which
// ends the read loop. The loop stops when the scope ends, when the socket is gone or belongs to
// another generation, or when a send fails.
void relayClientImpl::pingUDPLoop(const Scope& channel, std::uint64_t generation) {
  Clock& clock = channel.GetClock();
  for (;;) {
    SleepWithContext(channel, kPingInterval);
    if (channel.Done()) return;
    {
      std::lock_guard lk(udpMu_);
      if (!udpConn_ || udpConnGeneration_ != generation) {
        logger_.Error("connection already closed");
        channel.Cancel();
        return;
      }
      // Stopping a deadline left from the previous round keeps at most one pending.
      if (udpPongDeadline_) udpPongDeadline_->Stop();
      // The read at the deadline fails as the closed socket makes it fail.
      udpPongDeadline_ = clock.AfterFunc(kPongLimit, [this, generation] {
        std::shared_ptr<platform::UdpSocket> socket;
        {
          std::lock_guard lk(udpMu_);
          // The callback may fire after its channel ended; the generation check keeps it from
          // closing a newer channel's socket.
          if (udpConnGeneration_ != generation || !udpConn_) return;
          udpPongMissed_ = generation;
          socket = udpConn_;
        }
        (void)socket->Close();
      });
    }
    auto ping = rp::NewPingBytes();
    if (auto st = sendUdp(ping); !st.ok()) {
      logger_.Error("{}", st.error().Text());
      channel.Cancel();
      return;
    }
    udpPinger_.pingSend();
  }
}

void relayClientImpl::endUdpChannel(std::uint64_t generation) {
  bool current = false;
  std::shared_ptr<platform::UdpSocket> socket;
  {
    std::lock_guard lk(udpMu_);
    if (udpConnGeneration_ == generation && udpConn_) {
      socket = std::move(udpConn_);
      if (udpPongDeadline_) {
        udpPongDeadline_->Stop();
        udpPongDeadline_.reset();
      }
    }
    // current can hold even after closeUdp already took the socket, so an attempt closed from
    // outside still reports the channel down and tells the relay.
    current = generation == udpGeneration_;
    if (current) udpState_.store(kUdpIdle);
  }
  if (socket) (void)socket->Close();
  // A newer channel has begun: its state and the relay's view of it are not this one's to end.
  if (!current) return;
  reportUdpRelay(false);
  informUdpClosed();
}

// The write runs under udpMu_, so the socket can't be swapped out in the middle of it. With no
// published socket the result is a kClosed error.
Status relayClientImpl::sendUdp(std::span<const std::uint8_t> frame) {
  std::lock_guard lk(udpMu_);
  if (!udpConn_) return Error("UDP client not connected", ErrorKind::kClosed);
  auto sent = udpConn_->Write(frame);
  if (!sent.ok()) return sent.error();
  return Ok();
}

// Ends the channel from the relay connection's side. It drops the socket, the pong deadline and
// the ping statistics and sets the state back to idle, but leaves the generation as it is. The
// running startUdpRelay then finds its read failing, or its state no longer connecting, and its
// End runs.
void relayClientImpl::closeUdp() {
  std::shared_ptr<platform::UdpSocket> socket;
  {
    std::lock_guard lk(udpMu_);
    socket = std::move(udpConn_);
    if (udpPongDeadline_) {
      udpPongDeadline_->Stop();
      udpPongDeadline_.reset();
    }
    udpPinger_.reset();
    udpState_.store(kUdpIdle);
  }
  if (socket) (void)socket->Close();
}

// The stopped message goes over the TLS connection, and its result is ignored.
void relayClientImpl::informUdpClosed() {
  auto stopped = rp::NewRelayStoppedBytes();
  (void)sendToRelay(stopped);
}

}  // namespace qn::relay
