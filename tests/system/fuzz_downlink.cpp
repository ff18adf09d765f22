// Fuzz target for the downlink path: bytes as the modem delivers them, burst by burst, through
// the extraction at interrupt time, the reader, the command parsing and handling against the
// example configuration, and the reply formatting.
//
// Input: one byte n (its low four bits), then n field-bus answer bytes (fuzz_stubs.h), then the
// modem's bursts, separated by zero bytes (a burst never holds one). After each burst one
// handling slice runs; at the end every queued command is handled.
//
// Checks: every reply is valid JSON in valid UTF-8, an object of the reply members; every write
// on the bus is one that the command being handled asked for: action exactly "0", a configured
// write command of the named device, and the parameter itself, an integral number the point
// takes; nothing queued is lost unseen.
#include <cjson/cJSON.h>

#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <fstream>
#include <iterator>
#include <string>

#include "device_message.h"
#include "fuzz_stubs.h"
#include "mqttRecv.h"
#include "parseDeviceMessage.h"
#include "strict_json.h"

using fuzz_stubs::check;

namespace {

void load_example() {
    static bool loaded = false;
    if (loaded) {
        return;
    }
    loaded = true;
    std::ifstream in(GW_EXAMPLE_DOCUMENT);
    static std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check(!doc.empty());
    // The parser works in place and keeps nothing of the text: the model lives on.
    addGatewayParams(doc.data());
    check(gateway_config_params.device_params != nullptr);
}

const DEVICE_PARAMS* device_named(const char* id) {
    for (const DEVICE_PARAMS* d = gateway_config_params.device_params; d != nullptr;
         d = d->nextDevice) {
        if (std::strcmp(reinterpret_cast<const char*>(d->deviceID), id) == 0) {
            return d;
        }
    }
    return nullptr;
}

// A write must be what the command in the log line before it asked for.
void check_write(const fuzz_stubs::Write& w) {
    static const char kPrefix[] = "Received JSON: ";
    check(w.command.rfind(kPrefix, 0) == 0);
    cJSON* root = cJSON_Parse(w.command.c_str() + sizeof kPrefix - 1);
    check(root != nullptr);
    cJSON* action = cJSON_GetObjectItemCaseSensitive(root, "action");
    check(cJSON_IsString(action) && std::strcmp(action->valuestring, "0") == 0);
    cJSON* device_id = cJSON_GetObjectItemCaseSensitive(root, "deviceId");
    cJSON* identifier = cJSON_GetObjectItemCaseSensitive(root, "identifier");
    check(cJSON_IsString(device_id) && cJSON_IsString(identifier));
    const DEVICE_PARAMS* d = device_named(device_id->valuestring);
    check(d != nullptr && d->params != nullptr);
    const WRITE_MODBUS_COMMAND* c = d->params->node_write_modbus_command;
    while (c != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(c->keyword), identifier->valuestring) != 0) {
        c = c->nextParams;
    }
    check(c != nullptr && c->functionCode == w.function && c->slaveAddress == w.slave &&
          c->registerAddress == w.address);
    // Never a command that reads two ways: no member twice, no NUL in a text.
    for (const cJSON* a = root->child; a != nullptr; a = a->next) {
        for (const cJSON* b = a->next; b != nullptr; b = b->next) {
            check(std::strcmp(a->string, b->string) != 0);
        }
    }
    check(w.command.find("\\u0000") == std::string::npos);
    cJSON* parameter = cJSON_GetObjectItemCaseSensitive(root, "parameter");
    check(cJSON_IsNumber(parameter));
    const double v = parameter->valuedouble;
    check(std::floor(v) == v && v >= 0 && v <= (w.function == 5 ? 255.0 : 65535.0));
    check(static_cast<uint16_t>(v) == w.value);
    cJSON_Delete(root);
}

void check_reply(const std::string& reply) {
    check(strict_json::valid(reply));
    cJSON* root = cJSON_Parse(reply.c_str());
    check(cJSON_IsObject(root));
    for (const char* key : {"action", "identifier", "deviceId", "messageId"}) {
        check(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, key)));
    }
    cJSON* state = cJSON_GetObjectItemCaseSensitive(root, "state");
    check(cJSON_IsNumber(state) && (state->valueint == 0 || state->valueint == 1));
    cJSON_Delete(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_example();
    ring_buffer_init(&mqttRecv);
    std::memset(&mqtt_drops, 0, sizeof mqtt_drops);
    std::memset(UART0_RX_BUF, 0, sizeof UART0_RX_BUF);
    UART0_RX_MQTT_SUB_STAT = 0;
    fuzz_stubs::writes.clear();
    fuzz_stubs::published.clear();
    fuzz_stubs::cleared.clear();
    std::memset(fuzz_stubs::registers, 0, sizeof fuzz_stubs::registers);
    fuzz_stubs::logged.clear();
    fuzz_stubs::script.clear();
    fuzz_stubs::script_at = 0;
    fuzz_stubs::now_ms = 0;
    if (size == 0) {
        return 0;
    }
    size_t n = data[0] & 0x0FU;
    size_t at = 1;
    for (; at < size && fuzz_stubs::script.size() < n; ++at) {
        fuzz_stubs::script.push_back(data[at]);
    }
    std::jmp_buf reset;
    fuzz_stubs::reset_target = &reset;
    while (at < size) {
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, 0, size - at));
        size_t len = end != nullptr ? static_cast<size_t>(end - (data + at)) : size - at;
        // As the DMA stores a burst: from the first byte, at most the buffer, the older tail left.
        std::memcpy(UART0_RX_BUF, data + at, len < UART0_RX_LEN ? len : UART0_RX_LEN);
        at += len + 1;
        if (setjmp(reset) == 0) {
            Receive_MQTT_DataPack();
        }
        parseMQTTDataWithin(&gateway_config_params, 1000);
    }
    // Whatever is queued is handled.
    UART0_RX_MQTT_SUB_STAT = 1;
    parseMQTTData(&gateway_config_params);
    check(mqttRecv.pR == mqttRecv.pW);
    size_t commands = 0;
    for (const std::string& l : fuzz_stubs::logged) {
        commands += l.rfind("Received JSON: ", 0) == 0 ? 1 : 0;
    }
    check(fuzz_stubs::published.size() <= commands);
    for (const std::string& r : fuzz_stubs::published) {
        check_reply(r);
    }
    // A write reaches the bus once per messageId, and each is cleared from the broker after.
    std::set<std::string> ids;
    for (const auto& w : fuzz_stubs::writes) {
        check_write(w);
        cJSON* root = cJSON_Parse(w.command.c_str() + 15);
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(root, "messageId");
        if (cJSON_IsString(id) && id->valuestring[0] != '\0') {
            check(ids.insert(id->valuestring).second);
        }
        cJSON_Delete(root);
    }
    check(fuzz_stubs::cleared.size() >= fuzz_stubs::writes.size() &&
          fuzz_stubs::cleared.size() <= commands);
    return 0;
}
