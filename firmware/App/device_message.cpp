// Gateway configuration model and the parser of the configuration document.
//
// The parser builds no tree and does not validate the document: it finds every member by
// searching the text for its key, reads the value after it, and walks each array of objects by
// searching for the closing brace of each object, which it then overwrites with 'A' so that the
// next search for a closing brace finds the enclosing object's. Member searches start at the
// object's start position and run forward to the end of the text, so a member missing from its
// own object is taken from the first later object that carries it.
//
// What the parser does with a document it was not written for (it never reads past the
// terminating NUL and never writes past a field):
// - A key that does not occur: the field keeps its zero (texts stay empty, numbers 0).
// - An integer in quotes or without digits reads as 0; larger ones saturate at the 32-bit limits
//   and the field keeps its low-order bits.
// - A text that is empty, has no closing quote, or is longer than its field is rejected: the
//   field stays empty. The texts that go into modem command lines (host, commandTopic,
//   messageTopic and the gateway deviceId) are also rejected when they hold a control character
//   (CR, LF and the modem's line-editing characters would change the command line).
// - A "deviceID645" that is not exactly 12 hexadecimal digits is rejected: the address stays
//   00 00 00 00 00 00.
// - No "deviceList", or an empty array ("[]"): no devices, or no nodes in that list.
// - White space: skipped before an integer, and between an object's closing brace and the comma
//   or closing bracket after it. Anywhere else a key with white space in it is not found.
// - After an object's closing brace anything but a comma or closing bracket (or no closing brace
//   at all) ends the parse; the model parsed so far is kept.
// - The heap running out ends the parse; a node is linked only once it is complete, so the model
//   parsed so far stays consistent.
#include "device_message.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

GATEWAY_PARAMS gateway_config_params;

volatile uint8_t protocol;

// Set when an allocation failed; every walk stops at once. Cleared when a parse starts.
static bool parse_stopped;
// The device appended last (a document is parsed in linear time); checked before it is used.
static DEVICE_PARAMS* last_device;
static DEVICE_PARAMS* last_device_first;

GATEWAY_PARAMS* get_gateway_config_params(void) {
    return &gateway_config_params;
}

int parseIntField(const char* data, const char* field) {
    const char* p = strstr(data, field);
    if (p == nullptr) {
        return 0;
    }
    p += strlen(field);
    // strtol's reading for base 10, saturating at the 32-bit limits whatever the width of long.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    const uint32_t limit = negative ? 2147483648U : 2147483647U;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        const uint32_t digit = static_cast<uint32_t>(*p - '0');
        value = value > (limit - digit) / 10U ? limit : value * 10U + digit;
        ++p;
    }
    return static_cast<int>(negative ? 0U - value : value);
}

void parseStringField(const char* data, const char* field, char* value, size_t size) {
    const char* p = strstr(data, field);
    if (p == nullptr || size == 0) {
        return;
    }
    p += strlen(field);
    const char* end = strchr(p, '"');
    if (end == nullptr || end == p) {
        return;
    }
    size_t length = static_cast<size_t>(end - p);
    if (length >= size) {
        return;
    }
    memcpy(value, p, length);
    value[length] = '\0';
}

// Reads a text into a field of the model.
template <size_t N>
static void parse_text(const char* data, const char* field, uint8_t (&value)[N]) {
    parseStringField(data, field, reinterpret_cast<char*>(value), N);
}

// Reads a text that later stands inside a modem command line (`n` bytes, at most 50); rejects
// control characters.
static void parse_command_line_text(const char* data, const char* field, uint8_t* value, size_t n) {
    char text[50];
    text[0] = '\0';
    parseStringField(data, field, text, n);
    for (size_t i = 0; text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return;
        }
    }
    if (text[0] != '\0') {
        memcpy(value, text, strlen(text) + 1U);
    }
}

// The value of a hexadecimal digit, 16 for any other character.
static uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10) : 16U;
}

// Meter address: exactly 12 hexadecimal digits, most significant pair first. The text is read
// into a stack temporary: the heap is nearly full while the parser runs, and a block taken and
// released between two nodes would only leave a hole.
static void parse_meter_address(const char* data, uint8_t (&address)[6]) {
    char text[13];
    text[0] = '\0';
    parseStringField(data, "\"deviceID645\":\"", text, sizeof text);
    if (strlen(text) != 12) {
        return;
    }
    uint8_t bytes[6];
    for (size_t i = 0; i < 12; ++i) {
        const uint8_t v = hex_value(text[i]);
        if (v > 15U) {
            return;
        }
        bytes[i / 2] = static_cast<uint8_t>((i % 2U) != 0U ? bytes[i / 2] << 4 | v : v);
    }
    memcpy(address, bytes, sizeof bytes);
}

static const char* skip_white_space(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
        ++p;
    }
    return p;
}

// Consumes the closing brace of the object that starts at `start`: overwrites it with 'A' and
// returns the start of the next object of the array, or null when the array ends (or the text
// breaks off, or nothing sensible follows).
static char* consume_object(char* start) {
    char* brace = strchr(start, '}');
    if (brace == nullptr) {
        return nullptr;
    }
    *brace = 'A';
    char* next = const_cast<char*>(skip_white_space(brace + 1));
    if (*next == ',') {
        return next;
    }
    return nullptr;
}

// True when the array whose opening bracket ends just before `p` holds no object.
static bool array_is_empty(const char* p) {
    return *skip_white_space(p) == ']';
}

// The last node appended to each kind of list, so that a device with hundreds of points is
// built in linear time. It is trusted only for the list it was taken from, while it still ends
// that list; otherwise the list is walked. One routine serves the three kinds of node: each
// keeps its link at its own offset.
struct ListTail {
    void** head;
    void* first;
    void* last;
};
enum { TAIL_MODBUS_READ, TAIL_MODBUS_WRITE, TAIL_DLT645_READ, TAIL_KINDS };
static ListTail list_tail[TAIL_KINDS];

static void** link_of(void* node, size_t link_offset) {
    return reinterpret_cast<void**>(static_cast<uint8_t*>(node) + link_offset);
}

static void append_node(void** head, void* node, size_t link_offset, unsigned kind) {
    ListTail& t = list_tail[kind];
    if (*head == nullptr) {
        *head = node;
    } else {
        void* last = *head;
        if (t.head == head && t.first == *head && t.last != nullptr &&
            *link_of(t.last, link_offset) == nullptr) {
            last = t.last;
        }
        while (*link_of(last, link_offset) != nullptr) {
            last = *link_of(last, link_offset);
        }
        *link_of(last, link_offset) = node;
    }
    t = ListTail{head, *head, node};
}

#define APPEND_NODE(head, node, type, kind) \
    append_node(reinterpret_cast<void**>(&(head)), (node), offsetof(type, nextParams), (kind))

static void* allocate_node(size_t size) {
    void* node = calloc(1, size);
    if (node == nullptr) {
        parse_stopped = true;
    }
    return node;
}

void addSensorListParams(char* paramString, DEVICE_PARAMS* device) {
    if (device == nullptr || device->params == nullptr) {
        return;
    }
    switch (device->protocol) {
        case DLT645_07:
        case DLT645_97: {
            auto* point =
                static_cast<READ_DLT645_COMMAND*>(allocate_node(sizeof(READ_DLT645_COMMAND)));
            if (point == nullptr) {
                return;
            }
            point->Identification =
                static_cast<uint32_t>(parseIntField(paramString, "\"identifier645\":"));
            parse_text(paramString, "\"identifier\":\"", point->keyword);
            parse_meter_address(paramString, point->deviceID645);
            APPEND_NODE(device->params->node_read_dlt645_command, point, READ_DLT645_COMMAND,
                        TAIL_DLT645_READ);
            break;
        }
        case MODBUS: {
            auto* point =
                static_cast<READ_MODBUS_COMMAND*>(allocate_node(sizeof(READ_MODBUS_COMMAND)));
            if (point == nullptr) {
                return;
            }
            parse_text(paramString, "\"identifier\":\"", point->keyword);
            point->decimalPoint = static_cast<uint8_t>(parseIntField(paramString, "\"precise\":"));
            point->functionCode =
                static_cast<uint8_t>(parseIntField(paramString, "\"rFunctionCode\":"));
            point->slaveAddress =
                static_cast<uint8_t>(parseIntField(paramString, "\"slaveAddress\":"));
            point->registerAddress =
                static_cast<uint16_t>(parseIntField(paramString, "\"registerAddress\":"));
            point->registerByteNum =
                static_cast<uint16_t>(parseIntField(paramString, "\"registerByteNum\":"));
            APPEND_NODE(device->params->node_read_modbus_command, point, READ_MODBUS_COMMAND,
                        TAIL_MODBUS_READ);
            break;
        }
        default:
            break;
    }
}

void addCommandListParams(char* paramString, DEVICE_PARAMS* device) {
    if (device == nullptr || device->params == nullptr) {
        return;
    }
    auto* command = static_cast<WRITE_MODBUS_COMMAND*>(allocate_node(sizeof(WRITE_MODBUS_COMMAND)));
    if (command == nullptr) {
        return;
    }
    parse_text(paramString, "\"identifier\":\"", command->keyword);
    command->registerByteNum =
        static_cast<uint16_t>(parseIntField(paramString, "\"registerByteNum\":"));
    command->functionCode = static_cast<uint8_t>(parseIntField(paramString, "\"wFunctionCode\":"));
    command->slaveAddress = static_cast<uint8_t>(parseIntField(paramString, "\"slaveAddress\":"));
    command->registerAddress =
        static_cast<uint16_t>(parseIntField(paramString, "\"registerAddress\":"));
    APPEND_NODE(device->params->node_write_modbus_command, command, WRITE_MODBUS_COMMAND,
                TAIL_MODBUS_WRITE);
}

// Walks the array of objects whose key (ending with the opening bracket) is searched from
// `start`, handing each object to `add`.
static void walk_array(char* start, const char* key, DEVICE_PARAMS* device,
                       void (*add)(char*, DEVICE_PARAMS*)) {
    char* p = strstr(start, key);
    if (p == nullptr) {
        return;
    }
    p += strlen(key);
    if (array_is_empty(p)) {
        return;
    }
    while (p != nullptr && !parse_stopped) {
        add(p, device);
        if (parse_stopped) {
            return;
        }
        p = consume_object(p);
    }
}

void addDevice(char* deviceString) {
    parse_stopped = false;
    DEVICE_PARAMS* device = static_cast<DEVICE_PARAMS*>(calloc(1, sizeof(DEVICE_PARAMS)));
    if (device == nullptr) {
        parse_stopped = true;
        return;
    }
    parse_text(deviceString, "\"deviceId\":\"", device->deviceID);
    device->protocol = static_cast<uint8_t>(parseIntField(deviceString, "\"protocol\":"));
    device->params =
        static_cast<PARAMS_PROTOCOL_COMMAND*>(calloc(1, sizeof(PARAMS_PROTOCOL_COMMAND)));
    if (device->params == nullptr) {
        // Never linked, so it can go back.
        free(device);
        parse_stopped = true;
        return;
    }
    walk_array(deviceString, "\"sensorData\":[", device, addSensorListParams);
    if (device->protocol == MODBUS) {
        device->MDBbigLittleFormat =
            static_cast<uint8_t>(parseIntField(deviceString, "\"bigLittleFormat\":"));
        device->MDBdataType = static_cast<uint8_t>(parseIntField(deviceString, "\"dataType\":"));
        if (!parse_stopped) {
            walk_array(deviceString, "\"commandData\":[", device, addCommandListParams);
        }
    }
    // Keeps what was parsed of the device even when the heap ran out in its lists: each node in
    // them is complete.
    DEVICE_PARAMS** link = &gateway_config_params.device_params;
    if (last_device != nullptr && *link != nullptr && *link == last_device_first &&
        last_device->nextDevice == nullptr) {
        link = &last_device->nextDevice;
    }
    while (*link != nullptr) {
        link = &(*link)->nextDevice;
    }
    *link = device;
    last_device = device;
    last_device_first = gateway_config_params.device_params;
}

void addGatewayParams(char* gatewayString) {
    parse_stopped = false;
    last_device = nullptr;
    memset(list_tail, 0, sizeof list_tail);
    GATEWAY_PARAMS& g = gateway_config_params;
    parse_command_line_text(gatewayString, "\"commandTopic\":\"", g.commandTopic,
                            sizeof g.commandTopic);
    parse_command_line_text(gatewayString, "\"messageTopic\":\"", g.messageTopic,
                            sizeof g.messageTopic);
    parse_command_line_text(gatewayString, "\"deviceId\":\"", g.deviceId, sizeof g.deviceId);
    parse_command_line_text(gatewayString, "\"host\":\"", g.host, sizeof g.host);
    g.port = static_cast<uint16_t>(parseIntField(gatewayString, "\"port\":"));
    g.pollTime = static_cast<uint32_t>(parseIntField(gatewayString, "\"pollTime\":"));
    g.baudrate = static_cast<uint32_t>(parseIntField(gatewayString, "\"baudrate\":"));
    g.checkBit = static_cast<uint8_t>(parseIntField(gatewayString, "\"checkBit\":"));
    g.dataBits = static_cast<uint8_t>(parseIntField(gatewayString, "\"dataBit\":"));
    g.stopBit = static_cast<uint8_t>(parseIntField(gatewayString, "\"stopBit\":"));
    g.inboundTime = static_cast<uint32_t>(parseIntField(gatewayString, "\"inboundTime\":"));

    char* p = strstr(gatewayString, "deviceList");
    if (p == nullptr) {
        return;
    }
    // The device array opens right after the name: "deviceList":[
    const char* bracket = p + strlen("deviceList");
    if (*bracket == '"') {
        ++bracket;
    }
    bracket = skip_white_space(bracket);
    if (*bracket == ':') {
        bracket = skip_white_space(bracket + 1);
    }
    if (*bracket == '[' && array_is_empty(bracket + 1)) {
        return;
    }
    while (p != nullptr) {
        addDevice(p);
        if (parse_stopped) {
            return;
        }
        p = consume_object(p);
    }
}
