// Fuzz target: arbitrary configuration documents through addGatewayParams.
//
// Input: one control byte, then the document. The control byte sets how much heap the parser
// gets (below 0xF0: that many times 64 bytes; from 0xF0 on: no limit), so the heap running out
// is explored at every point as well. The parser's calloc/malloc/free are renamed at build time
// to the functions below, which count the budget and remember every block; the C library heap
// under them is the sanitizers' own, so reads and writes past a block or past the document are
// caught.
//
// After each parse the model must be sound: lists end, every device has its holder, every text
// field is terminated inside its field, the texts for modem command lines carry no control
// character, the document changed only where a closing brace became 'A', and every block the
// parser still holds is a node of the model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "device_message.h"

namespace {

std::set<void*> live;
size_t budget = 0;
size_t spent = 0;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void* take(size_t bytes, bool zero) {
    if (bytes == 0 || bytes > budget - spent) {
        return nullptr;
    }
    void* p = zero ? std::calloc(1, bytes) : std::malloc(bytes);
    if (p != nullptr) {
        spent += bytes;
        live.insert(p);
    }
    return p;
}

template <size_t N>
size_t terminated(const uint8_t (&field)[N]) {
    const void* nul = std::memchr(field, 0, N);
    check(nul != nullptr);
    return static_cast<size_t>(static_cast<const uint8_t*>(nul) - field);
}

template <size_t N>
void command_line_text(const uint8_t (&field)[N]) {
    size_t n = terminated(field);
    for (size_t i = 0; i < n; ++i) {
        check(field[i] >= 0x20 && field[i] != 0x7F && field[i] != '"');
    }
}

template <typename Node>
size_t walk(const Node* head, std::set<const void*>& seen) {
    size_t n = 0;
    for (const Node* p = head; p != nullptr; p = p->nextParams) {
        check(seen.insert(p).second);  // a node in two places or a cycle
        terminated(p->keyword);
        ++n;
    }
    return n;
}

}  // namespace

extern "C" void* fuzz_calloc(size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) {
        return nullptr;
    }
    return take(n * size, true);
}

extern "C" void* fuzz_malloc(size_t size) {
    return take(size, false);
}

extern "C" void fuzz_free(void* p) {
    if (p != nullptr) {
        check(live.erase(p) == 1);
        std::free(p);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    budget = data[0] < 0xF0 ? size_t{data[0]} * 64 : SIZE_MAX;
    spent = 0;
    const std::vector<char> original(data + 1, data + size);
    // Exactly the document and its terminator, so that any read past it is caught.
    char* text = static_cast<char*>(std::malloc(original.size() + 1));
    if (!original.empty()) {
        std::memcpy(text, original.data(), original.size());
    }
    text[original.size()] = '\0';

    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    addGatewayParams(text);

    for (size_t i = 0; i < original.size(); ++i) {
        check(text[i] == original[i] || (original[i] == '}' && text[i] == 'A'));
    }
    const GATEWAY_PARAMS& g = gateway_config_params;
    command_line_text(g.host);
    command_line_text(g.commandTopic);
    command_line_text(g.messageTopic);
    command_line_text(g.deviceId);

    std::set<const void*> seen;
    for (const DEVICE_PARAMS* d = g.device_params; d != nullptr; d = d->nextDevice) {
        check(seen.insert(d).second);
        check(d->params != nullptr);
        check(seen.insert(d->params).second);
        terminated(d->deviceID);
        const size_t reads = walk(d->params->node_read_modbus_command, seen);
        const size_t writes = walk(d->params->node_write_modbus_command, seen);
        const size_t meter = walk(d->params->node_read_dlt645_command, seen);
        if (d->protocol == MODBUS) {
            check(meter == 0);
        } else if (d->protocol == DLT645_07 || d->protocol == DLT645_97) {
            check(reads == 0 && writes == 0 && d->MDBbigLittleFormat == 0 && d->MDBdataType == 0);
        } else {
            check(reads == 0 && writes == 0 && meter == 0);
        }
    }
    // Every block the parser kept is in the model; nothing half-built was left behind.
    check(live.size() == seen.size());
    for (void* p : live) {
        check(seen.count(p) == 1);
        std::free(p);
    }
    live.clear();
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    std::free(text);
    return 0;
}
