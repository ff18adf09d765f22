#include "devices/modem_mqtt.h"
#include "devices/close_on_exec.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

namespace sim {

namespace {

void lib_init() {
    // A function-local static is initialised once, so constructing further clients does not repeat
    // the library set-up.
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

}  // namespace

ModemMqtt::ModemMqtt(WaitLoop& loop) : loop_(loop) {
    lib_init();
}

ModemMqtt::~ModemMqtt() {
    destroy();
}

void ModemMqtt::destroy() {
    if (fd_id_ != 0) {
        loop_.remove_fd(fd_id_);
        fd_id_ = 0;
    }
    fd_ = -1;
    interest_ = 0;
    if (misc_id_ != 0) {
        loop_.remove_deadline(misc_id_);
        misc_id_ = 0;
    }
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    connected_ = false;
}

int ModemMqtt::socket() const {
    return mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
}

void ModemMqtt::sync(int rc) {
    if (mosq_ == nullptr) {
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS && !lost_) {
        lost_ = true;
        connected_ = false;
        event_ = true;
        ++events_;
    }
    const int fd = lost_ ? -1 : mosquitto_socket(mosq_);
    if (fd != fd_ && fd_id_ != 0) {
        // Closed (or replaced) by the library: the number may be reused by anyone.
        loop_.remove_fd(fd_id_);
        fd_id_ = 0;
    }
    fd_ = fd;
    if (fd < 0) {
        return;
    }
    const short want = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
    if (fd_id_ == 0) {
        fd_id_ = loop_.add_fd(fd, want, [this](short rev) { on_ready(rev); });
    } else if (want != interest_) {
        loop_.set_events(fd_id_, want);
    }
    interest_ = want;
}

void ModemMqtt::notify(uint64_t before) {
    if (events_ != before && on_event) {
        on_event();
    }
}

void ModemMqtt::on_ready(short revents) {
    const uint64_t before = events_;
    int rc = MOSQ_ERR_SUCCESS;
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        ++loops_;
        rc = mosquitto_loop_read(mosq_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT) != 0 && mosquitto_want_write(mosq_)) {
        ++loops_;
        rc = mosquitto_loop_write(mosq_, 1);
    }
    sync(rc);
    notify(before);
}

void ModemMqtt::misc() {
    if (mosq_ == nullptr || lost_) {
        return;
    }
    const uint64_t before = events_;
    ++loops_;
    // Keep-alive: a PINGREQ when due, and the link given up when the PINGRESP did not come.
    sync(mosquitto_loop_misc(mosq_));
    notify(before);
}

bool ModemMqtt::probe(const std::string& host, uint16_t port, int wall_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
        return false;
    }
    bool ok = false;
    for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, wall_ms) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                ok = err == 0;
            }
        }
        ::close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

void ModemMqtt::on_connect(mosquitto*, void* self, int rc) {
    auto* m = static_cast<ModemMqtt*>(self);
    m->connack_ = true;
    m->connack_rc_ = rc;
    m->connected_ = rc == 0;
    m->event_ = true;
    ++m->events_;
}

void ModemMqtt::on_disconnect(mosquitto*, void* self, int) {
    auto* m = static_cast<ModemMqtt*>(self);
    m->connected_ = false;
    m->lost_ = true;
    m->event_ = true;
    ++m->events_;
}

void ModemMqtt::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* m = static_cast<ModemMqtt*>(self);
    if (mid == m->sub_mid_) {
        m->suback_ = true;
        m->granted_ = count > 0 ? granted[0] : -1;
        m->event_ = true;
        ++m->events_;
    }
}

void ModemMqtt::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* m = static_cast<ModemMqtt*>(self);
    Message out;
    out.topic = msg->topic != nullptr ? msg->topic : "";
    if (msg->payload != nullptr && msg->payloadlen > 0) {
        out.payload.assign(static_cast<const char*>(msg->payload),
                           static_cast<size_t>(msg->payloadlen));
    }
    m->inbox_.push_back(std::move(out));
    m->event_ = true;
    ++m->events_;
}

bool ModemMqtt::start_connect(const std::string& host, uint16_t port, const std::string& client_id,
                              int keepalive_s, const std::string& user,
                              const std::string& password) {
    destroy();
    connack_ = false;
    connack_rc_ = -1;
    lost_ = false;
    suback_ = false;
    inbox_.clear();
    // The library opens its socket pair and its connection without close-on-exec.
    NewDescriptorsCloseOnExec library_descriptors;
    mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    if (!user.empty()) {
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    }
    if (keepalive_s < 5) {
        keepalive_s = 5;
    }
    // The TCP connection and the CONNECT packet, without waiting: the packet leaves when the
    // socket is writable, the CONNACK is read when it comes.
    if (mosquitto_connect_async(mosq_, host.c_str(), port, keepalive_s) != MOSQ_ERR_SUCCESS) {
        destroy();
        return false;
    }
    // libmosquitto's keep-alive work (a PINGREQ after a keep-alive of silence, the link given
    // up when its PINGRESP did not come within another) is done a quarter of a keep-alive late
    // at most: well inside the broker's one and a half, and without waking an idle board every
    // second for it.
    const int64_t period_ns =
        std::clamp<int64_t>(int64_t{keepalive_s} * 250'000'000, 1'000'000'000, 15'000'000'000);
    next_misc_ns_ = WaitLoop::now_ns() + period_ns;
    misc_id_ = loop_.add_deadline([this] { return next_misc_ns_; },
                                  [this, period_ns] {
                                      next_misc_ns_ = WaitLoop::now_ns() + period_ns;
                                      misc();
                                  });
    sync(MOSQ_ERR_SUCCESS);
    return true;
}

bool ModemMqtt::start_subscribe(const std::string& topic, int qos) {
    if (!connected_) {
        return false;
    }
    suback_ = false;
    granted_ = -1;
    // The id is stored before any loop can process the SUBACK, so on_subscribe() compares against
    // the right value.
    return mosquitto_subscribe(mosq_, &sub_mid_, topic.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

bool ModemMqtt::publish(const std::string& topic, const std::string& payload, int wall_ms,
                        bool retain) {
    if (!connected_) {
        return false;
    }
    // Written at once as far as the socket takes it.
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), 0, retain);
    // A write the socket refuses (the broker's end is gone) loses the link, as in the module.
    sync(rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO
             ? rc
             : MOSQ_ERR_SUCCESS);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false;
    }
    loop_.run_until([this] { return !connected_ || !mosquitto_want_write(mosq_); },
                    WaitLoop::now_ns() + int64_t{wall_ms} * 1'000'000);
    return connected_;
}

bool ModemMqtt::peer_closed() const {
    if (fd_ < 0) {
        return false;
    }
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
        return false;
    }
    return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE;
}

bool ModemMqtt::wait(int wall_ms) {
    event_ = false;
    if (mosq_ == nullptr || lost_) {
        return lost_;
    }
    if (wall_ms <= 0) {
        loop_.poll_now();
    } else {
        loop_.run_until([this] { return event_; },
                        WaitLoop::now_ns() + int64_t{wall_ms} * 1'000'000);
    }
    // A read takes one packet. Once the broker's end has closed (its FIN or reset is in, though
    // packets may still wait before it), the module passes on what came before the close and
    // sees the lost link in the same look: a message just before the loss (the broker's copy of
    // the gateway's own publish) must not hide it until a later look, which a fast run may make
    // minutes later in virtual time.
    for (uint64_t seen = 0; event_ && !lost_ && seen != events_ && peer_closed();) {
        seen = events_;
        loop_.poll_now();
    }
    return event_;
}

void ModemMqtt::take_messages(std::vector<Message>& out) {
    for (auto& m : inbox_) {
        out.push_back(std::move(m));
    }
    inbox_.clear();
}

void ModemMqtt::keep_alive() {
    if (mosq_ == nullptr || !connected_ || lost_) {
        return;
    }
    loop_.poll_now();
}

void ModemMqtt::drop() {
    if (mosq_ != nullptr) {
        // Closing the socket under libmosquitto: its next loop reports the lost connection.
        const int fd = mosquitto_socket(mosq_);
        if (fd >= 0) {
            // Shuts down without closing, since the descriptor still belongs to libmosquitto.
            shutdown(fd, SHUT_RDWR);
        }
    }
}

void ModemMqtt::disconnect() {
    if (mosq_ != nullptr && connected_) {
        // The DISCONNECT packet is written at once (the socket is idle between packets).
        mosquitto_disconnect(mosq_);
        ++loops_;
    }
    close();
}

void ModemMqtt::close() {
    destroy();
    lost_ = false;
    connack_ = false;
    suback_ = false;
    inbox_.clear();
}

}  // namespace sim
