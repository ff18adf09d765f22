#include "devices/modem_mqtt.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

namespace sim {

namespace {

void lib_init() {
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

using Clock = std::chrono::steady_clock;

}  // namespace

ModemMqtt::ModemMqtt() {
    lib_init();
}

ModemMqtt::~ModemMqtt() {
    destroy();
}

void ModemMqtt::destroy() {
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    connected_ = false;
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
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK, ai->ai_protocol);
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
}

void ModemMqtt::on_disconnect(mosquitto*, void* self, int) {
    auto* m = static_cast<ModemMqtt*>(self);
    m->connected_ = false;
    m->lost_ = true;
    m->event_ = true;
}

void ModemMqtt::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* m = static_cast<ModemMqtt*>(self);
    if (mid == m->sub_mid_) {
        m->suback_ = true;
        m->granted_ = count > 0 ? granted[0] : -1;
        m->event_ = true;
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
}

bool ModemMqtt::loop_once(int wall_ms) {
    if (mosq_ == nullptr || lost_) {
        return false;
    }
    ++loops_;
    if (mosquitto_loop(mosq_, wall_ms, 1) != MOSQ_ERR_SUCCESS) {
        lost_ = true;
        connected_ = false;
        event_ = true;
    }
    return true;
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
    // The TCP connection and the CONNECT packet; the CONNACK is read by later loops.
    if (mosquitto_connect(mosq_, host.c_str(), port, keepalive_s) != MOSQ_ERR_SUCCESS) {
        destroy();
        return false;
    }
    return true;
}

bool ModemMqtt::start_subscribe(const std::string& topic, int qos) {
    if (!connected_) {
        return false;
    }
    suback_ = false;
    granted_ = -1;
    return mosquitto_subscribe(mosq_, &sub_mid_, topic.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

bool ModemMqtt::publish(const std::string& topic, const std::string& payload, int wall_ms,
                        bool retain) {
    if (!connected_) {
        return false;
    }
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 0, retain) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_ms);
    while (connected_ && mosquitto_want_write(mosq_) && Clock::now() < deadline) {
        loop_once(10);
    }
    return connected_;
}

bool ModemMqtt::wait(int wall_ms) {
    event_ = false;
    if (mosq_ == nullptr || lost_) {
        return lost_;
    }
    if (wall_ms <= 0) {
        loop_once(0);
        return event_;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_ms);
    while (!event_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !loop_once(static_cast<int>(left < 50 ? left : 50))) {
            break;
        }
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
    if (mosquitto_loop(mosq_, 0, 1) != MOSQ_ERR_SUCCESS) {
        lost_ = true;
        connected_ = false;
    }
}

void ModemMqtt::drop() {
    if (mosq_ != nullptr) {
        // Closing the socket under libmosquitto: its next loop reports the lost connection.
        const int fd = mosquitto_socket(mosq_);
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
        }
    }
}

void ModemMqtt::disconnect() {
    if (mosq_ != nullptr && connected_) {
        mosquitto_disconnect(mosq_);
        loop_once(10);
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
