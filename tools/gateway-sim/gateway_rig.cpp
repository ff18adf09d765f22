#include "gateway_rig.h"

#include <cjson/cJSON.h>

#include <fstream>
#include <iterator>

#include "board/usart.h"

namespace rig {

void host_cjson() {
    cJSON_InitHooks(nullptr);
}

HostJson::HostJson(const std::string& text) {
    host_cjson();
    root_ = cJSON_Parse(text.c_str());
}

HostJson::~HostJson() {
    host_cjson();
    cJSON_Delete(root_);
}

std::string HostJson::text(const char* key) const {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(root_, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

int HostJson::number(const char* key, int def) const {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(root_, key);
    return cJSON_IsNumber(v) ? v->valueint : def;
}

int HostJson::size() const {
    return cJSON_GetArraySize(root_);
}

std::string example_document() {
    std::ifstream in(GW_EXAMPLE_DOCUMENT);
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return serve_form(doc);
}

std::string serve_form(const std::string& document, const std::string& host, uint16_t port) {
    host_cjson();
    cJSON* root = cJSON_Parse(document.c_str());
    if (root == nullptr || !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return {};
    }
    if (!host.empty()) {
        cJSON_DeleteItemFromObjectCaseSensitive(root, "host");
        cJSON_DeleteItemFromObjectCaseSensitive(root, "port");
        // The gateway's own "deviceId" must stay the first one in the text: put the broker after
        // it, ahead of the device list.
        cJSON* list = cJSON_DetachItemFromObjectCaseSensitive(root, "deviceList");
        cJSON_AddStringToObject(root, "host", host.c_str());
        cJSON_AddNumberToObject(root, "port", port);
        if (list != nullptr) {
            cJSON_AddItemToObject(root, "deviceList", list);
        }
    }
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

void MaintenanceLog::on_char(const sim::WireChar& c) {
    sim::Received r = sim::decode(c, sim::Frame{115200, 8, sim::Parity::kNone, 1});
    char ch = static_cast<char>(r.value);
    bytes.push_back(ch);
    if (ch == '!' && partial_.empty()) {
        ready_.push_back(sched_.now());
        if (on_ready) {
            on_ready(sched_.now());
        }
        return;
    }
    if (ch == '\n') {
        if (!partial_.empty() && partial_.back() == '\r') {
            partial_.pop_back();
        }
        lines_.push_back({sched_.now(), partial_});
        partial_.clear();
        if (on_line) {
            on_line(lines_.back());
        }
        return;
    }
    partial_.push_back(ch);
}

Rig::Rig(RigOptions options) : options_(std::move(options)) {
    if (options_.start_config_server) {
        server_ = std::make_unique<ConfigServer>(options_.document);
        server_->start();
    }
    sim::BoardConfig cfg;
    cfg.unique_id = options_.unique_id;
    cfg.realtime = options_.realtime;
    cfg.vcd_path = options_.vcd_path;
    if (options_.fwdgt_prestarted) {
        cfg.fwdgt_prestarted = true;
        cfg.fwdgt_prescaler = 6;
        cfg.fwdgt_reload = 0xFFF;
    }
    board_ = std::make_unique<sim::Board>(cfg);
    modem_ = std::make_unique<sim::Modem>(board_->scheduler());
    if (!options_.modem_folder.empty()) {
        modem_->use_folder(options_.modem_folder);
    }
    modem_->connect(board_->usart(0));
    board_->usart(0)->connect_tx(modem_.get());
    modem_->attach_pins(board_->pins());
    if (server_) {
        modem_->map_host(options_.config_host, server_->port());
    }
    log_ = std::make_unique<MaintenanceLog>(board_->scheduler());
    board_->usart(2)->connect_tx(log_.get());
}

Rig::~Rig() = default;

bool Rig::run_until(const std::function<bool()>& pred, sim::Cycles limit, sim::Cycles step) {
    const sim::Cycles end = board_->now() + limit;
    while (board_->now() < end) {
        if (pred()) {
            return true;
        }
        board_->run_for(std::min(step, end - board_->now()));
    }
    return pred();
}

}  // namespace rig
