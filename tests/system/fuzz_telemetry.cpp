// Fuzz target for the telemetry builder fed by a fuzzed configuration: the document goes through
// the firmware's parser, every point gets a reading drawn from the input, and the builder makes
// its messages into a buffer of the firmware's size or a small one (so that splitting is
// explored too).
//
// Input: one control byte (bit 7: a small buffer of 64 + 8 * (low bits) bytes, else
// TELEMETRY_BUF_LEN), 16 reading bytes, then the document.
//
// Checks: every message is valid JSON in valid UTF-8, a telemetry object with a "data" array;
// nothing is written past the buffer; the builder ends.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "device_message.h"
#include "fuzz_stubs.h"
#include "parseDeviceMessage.h"
#include "strict_json.h"

using fuzz_stubs::check;

// The parser's allocator, renamed at build time: every block is freed after each input.
namespace {
std::set<void*> live;
}
extern "C" void* fuzz_malloc(size_t n) {
    void* p = std::malloc(n);
    if (p != nullptr) {
        live.insert(p);
    }
    return p;
}
extern "C" void* fuzz_calloc(size_t n, size_t m) {
    void* p = std::calloc(n, m);
    if (p != nullptr) {
        live.insert(p);
    }
    return p;
}
extern "C" void fuzz_free(void* p) {
    live.erase(p);
    std::free(p);
}

namespace {

void fill(uint8_t* bytes, size_t n, const uint8_t* seed, size_t& k) {
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = seed[k++ % 16];
    }
    // The acquisition stores finite readings only (scaled registers, decoded BCD): a pattern
    // that would read as a NaN or an infinity is made finite.
    float f;
    std::memcpy(&f, bytes, sizeof f);
    if (!std::isfinite(f)) {
        bytes[3] = static_cast<uint8_t>(bytes[3] & 0xBFU);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 17) {
        return 0;
    }
    const uint8_t control = data[0];
    const uint8_t* seed = data + 1;
    std::vector<char> doc(data + 17, data + size);
    doc.push_back('\0');
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    addGatewayParams(doc.data());

    size_t k = 0;
    static const uint8_t kLengths[] = {0, 4, 5, 9, 4, 6};
    for (DEVICE_PARAMS* d = gateway_config_params.device_params; d != nullptr; d = d->nextDevice) {
        if (d->params == nullptr) {
            continue;
        }
        for (READ_MODBUS_COMMAND* p = d->params->node_read_modbus_command; p != nullptr;
             p = p->nextParams) {
            fill(p->value, sizeof p->value, seed, k);
            p->rxLen = kLengths[seed[k++ % 16] % 6];
        }
        for (READ_DLT645_COMMAND* p = d->params->node_read_dlt645_command; p != nullptr;
             p = p->nextParams) {
            fill(p->data, sizeof p->data, seed, k);
            p->rxLen = kLengths[seed[k++ % 16] % 6];
        }
    }

    const size_t buf_size =
        (control & 0x80U) != 0 ? 64U + 8U * (control & 0x7FU) : TELEMETRY_BUF_LEN;
    std::vector<char> buf(buf_size + 32, '\x5A');
    TELEMETRY_CURSOR cursor;
    telemetry_cursor_init(&cursor, &gateway_config_params);
    for (int guard = 0;; ++guard) {
        check(guard < 100000);
        size_t n = build_telemetry_message(&gateway_config_params, &cursor, buf.data(), buf_size);
        for (size_t i = buf_size; i < buf.size(); ++i) {
            check(buf[i] == '\x5A');
        }
        if (n == 0) {
            break;
        }
        check(n < buf_size && n == std::strlen(buf.data()));
        std::string msg(buf.data(), n);
        check(strict_json::valid(msg));
        cJSON* root = cJSON_Parse(msg.c_str());
        check(cJSON_IsObject(root));
        check(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "deviceId")));
        check(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(root, "data")));
        cJSON_Delete(root);
    }

    for (void* p : live) {
        std::free(p);
    }
    live.clear();
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    return 0;
}
