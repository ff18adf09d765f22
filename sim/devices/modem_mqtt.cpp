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
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

void ModemMqtt::on_connect(mosquitto*, void* self, int rc) {
    auto* m = static_cast<ModemMqtt*>(self);
    m->connack_ = true;
    m->connack_rc_ = rc;
    m->connected_ = rc == 0;
}

void ModemMqtt::on_disconnect(mosquitto*, void* self, int) {
    auto* m = static_cast<ModemMqtt*>(self);
    m->connected_ = false;
    m->lost_ = true;
}

void ModemMqtt::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* m = static_cast<ModemMqtt*>(self);
    if (mid == m->sub_mid_) {
        m->suback_ = true;
        m->granted_ = count > 0 ? granted[0] : -1;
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
}

bool ModemMqtt::loop_until(int wall_ms, const bool& done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_ms);
    while (!done && !lost_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        int rc = mosquitto_loop(mosq_, static_cast<int>(left < 50 ? left : 50), 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            lost_ = true;
            connected_ = false;
        }
    }
    return done;
}

int ModemMqtt::connect(const std::string& host, uint16_t port, const std::string& client_id,
                       int keepalive_s, const std::string& user, const std::string& password,
                       int wall_ms) {
    destroy();
    connack_ = false;
    connack_rc_ = -1;
    lost_ = false;
    inbox_.clear();
    mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        return -1;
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
    if (mosquitto_connect(mosq_, host.c_str(), port, keepalive_s) != MOSQ_ERR_SUCCESS) {
        destroy();
        return -1;
    }
    if (!loop_until(wall_ms, connack_)) {
        destroy();
        return -1;
    }
    if (connack_rc_ != 0) {
        const int rc = connack_rc_;
        destroy();
        return rc;
    }
    return 0;
}

int ModemMqtt::subscribe(const std::string& topic, int qos, int wall_ms) {
    if (!connected_) {
        return -1;
    }
    suback_ = false;
    granted_ = -1;
    if (mosquitto_subscribe(mosq_, &sub_mid_, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) {
        return -1;
    }
    if (!loop_until(wall_ms, suback_)) {
        return -1;
    }
    return granted_;
}

bool ModemMqtt::publish(const std::string& topic, const std::string& payload, int wall_ms) {
    if (!connected_) {
        return false;
    }
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 0, false) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_ms);
    while (connected_ && mosquitto_want_write(mosq_) && Clock::now() < deadline) {
        if (mosquitto_loop(mosq_, 10, 1) != MOSQ_ERR_SUCCESS) {
            lost_ = true;
            connected_ = false;
        }
    }
    return connected_;
}

bool ModemMqtt::poll(int wall_ms, std::vector<Message>& out) {
    if (mosq_ == nullptr || (!connected_ && !lost_)) {
        return !lost_;
    }
    if (!lost_) {
        if (inbox_.empty() && wall_ms > 0) {
            const auto deadline = Clock::now() + std::chrono::milliseconds(wall_ms);
            while (inbox_.empty() && !lost_ && Clock::now() < deadline) {
                if (mosquitto_loop(mosq_, 20, 1) != MOSQ_ERR_SUCCESS) {
                    lost_ = true;
                    connected_ = false;
                }
            }
        } else if (mosquitto_loop(mosq_, 0, 1) != MOSQ_ERR_SUCCESS) {
            lost_ = true;
            connected_ = false;
        }
    }
    for (auto& m : inbox_) {
        out.push_back(std::move(m));
    }
    inbox_.clear();
    return !lost_;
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
        mosquitto_loop(mosq_, 10, 1);
    }
    destroy();
    lost_ = false;
}

}  // namespace sim
