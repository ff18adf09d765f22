// Acquisition cycle, telemetry report and cloud command handling.
#include "parseDeviceMessage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dlt645.h"
#include "dlt645_data.h"
#include "ec800m.h"
#include "gd32f10x.h"
#include "log.h"
#include "main.h"
#include "mmodbus.h"
#include "mqttRecv.h"
#include "systick.h"
#include "usart.h"

// --- telemetry text builder --------------------------------------------------------------------

static uint32_t u32_of(const uint8_t* bytes) {
    uint32_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

// snprintf's count, or 0 when the text did not fit (a cut entry would be invalid JSON).
static size_t fitted(int n, size_t size) {
    return (n > 0 && static_cast<size_t>(n) < size) ? static_cast<size_t>(n) : 0U;
}

// Decimals of a scaled register reading, as the telemetry has always printed it.
#define SCALED_DECIMALS 2U

void format_scaled(char* out, size_t size, uint32_t raw, uint8_t precise) {
    // raw / 10^precise in hundredths, rounded half up, in 32-bit integers: a 32-bit reading
    // keeps every digit (a float would keep about seven).
    uint32_t whole = 0U;
    uint32_t hundredths = 0U;
    if (precise <= SCALED_DECIMALS) {
        const uint32_t divisor = precise == 0U ? 1U : (precise == 1U ? 10U : 100U);
        whole = raw / divisor;
        hundredths = (raw % divisor) * (100U / divisor);
    } else if (precise - SCALED_DECIMALS < 10U) {
        // Beyond nine more decimals the value is below 0.005 whatever the reading.
        uint32_t divisor = 1U;
        for (uint8_t i = SCALED_DECIMALS; i < precise; i++) {
            divisor *= 10U;
        }
        uint32_t rounded = raw / divisor + ((raw % divisor >= divisor / 2U) ? 1U : 0U);
        whole = rounded / 100U;
        hundredths = rounded % 100U;
    }
    snprintf(out, size, "%lu.%02u", static_cast<unsigned long>(whole),
             static_cast<unsigned>(hundredths));
}

void format_meter_number(char* out, const uint8_t* bytes) {
    const uint32_t v = u32_of(bytes);
    if ((v & DLT645_NUMBER_SIGN) != 0U) {
        *out++ = '-';
    }
    format_scaled(out, SCALED_TEXT_LEN, v & ~DLT645_NUMBER_SIGN, SCALED_DECIMALS);
}

size_t telemetry_entry_modbus(char* out, const DEVICE_PARAMS* device,
                              const READ_MODBUS_COMMAND* point) {
    if (point->rxLen == 0U) {
        return 0U;
    }
    char dev[TELEMETRY_ID_LEN];
    char key[TELEMETRY_ID_LEN];
    json_escape_config(dev, sizeof dev, reinterpret_cast<const char*>(device->deviceID));
    json_escape_config(key, sizeof key, reinterpret_cast<const char*>(point->keyword));
    int n = 0;
    if (point->functionCode == 3U && point->decimalPoint != 0U) {
        char number[SCALED_TEXT_LEN];
        format_scaled(number, sizeof number, u32_of(point->value), point->decimalPoint);
        n = snprintf(out, TELEMETRY_ENTRY_LEN, "{\"deviceId\":\"%s\",\"%s\": %s},", dev, key,
                     number);
    } else if (point->functionCode == 3U) {
        n = snprintf(out, TELEMETRY_ENTRY_LEN, "{\"deviceId\":\"%s\",\"%s\": %d},", dev, key,
                     static_cast<int>(static_cast<int32_t>(u32_of(point->value))));
    } else if (point->functionCode == 1U) {
        // The first status byte stands in bits 8..15; the point's own coil is its bit 0.
        int coil = static_cast<int>((u32_of(point->value) >> 8) & 1U);
        n = snprintf(out, TELEMETRY_ENTRY_LEN, "{\"deviceId\":\"%s\",\"%s\": %d},", dev, key, coil);
    }
    return fitted(n, TELEMETRY_ENTRY_LEN);
}

size_t telemetry_entry_dlt645(char* out, const DEVICE_PARAMS* device,
                              const READ_DLT645_COMMAND* point) {
    char dev[TELEMETRY_ID_LEN];
    char key[TELEMETRY_ID_LEN];
    json_escape_config(dev, sizeof dev, reinterpret_cast<const char*>(device->deviceID));
    json_escape_config(key, sizeof key, reinterpret_cast<const char*>(point->keyword));
    const uint8_t* d = point->data;
    int n = 0;
    char number[METER_TEXT_LEN];
    format_meter_number(number, d);
    switch (point->rxLen) {
        case 4:
            n = snprintf(out, TELEMETRY_ENTRY_LEN, "{\"deviceId\":\"%s\",\"%s\": %s},", dev, key,
                         number);
            break;
        case 5:
            n = snprintf(out, TELEMETRY_ENTRY_LEN,
                         "{\"deviceId\":\"%s\",\"%s\": \"%02X%02X%02X%02X%02X\"},", dev, key, d[4],
                         d[3], d[2], d[1], d[0]);
            break;
        case 9:
            n = snprintf(out, TELEMETRY_ENTRY_LEN,
                         "{\"deviceId\":\"%s\",\"%s\":\"%02X%02X%02X%02X%02X%s\"},", dev, key, d[8],
                         d[7], d[6], d[5], d[4], number);
            break;
        default:
            break;
    }
    return fitted(n, TELEMETRY_ENTRY_LEN);
}

// Moves the cursor to the first point of `device` (or past the end of the list).
static void cursor_enter(TELEMETRY_CURSOR* cursor, const DEVICE_PARAMS* device) {
    cursor->device = device;
    cursor->modbus = nullptr;
    cursor->dlt645 = nullptr;
    if (device != nullptr && device->params != nullptr) {
        if (device->protocol == MODBUS) {
            cursor->modbus = device->params->node_read_modbus_command;
        } else if (device->protocol == DLT645_07 || device->protocol == DLT645_97) {
            cursor->dlt645 = device->params->node_read_dlt645_command;
        }
    }
}

void telemetry_cursor_init(TELEMETRY_CURSOR* cursor, const GATEWAY_PARAMS* gateway) {
    cursor_enter(cursor, gateway->device_params);
}

// The entry of the cursor's point into `entry` (`len` 0 when the point has none), after passing
// over devices that contribute nothing. Returns false once the device list is exhausted.
static bool cursor_entry(TELEMETRY_CURSOR* cursor, char* entry, size_t* len) {
    while (cursor->device != nullptr) {
        if (cursor->modbus != nullptr) {
            *len = telemetry_entry_modbus(entry, cursor->device, cursor->modbus);
            return true;
        }
        if (cursor->dlt645 != nullptr) {
            *len = telemetry_entry_dlt645(entry, cursor->device, cursor->dlt645);
            return true;
        }
        // A device of another code, or one without points of its kind, contributes nothing.
        cursor_enter(cursor, cursor->device->nextDevice);
    }
    return false;
}

// Moves past the point that cursor_entry has just formatted.
static void cursor_next(TELEMETRY_CURSOR* cursor) {
    if (cursor->modbus != nullptr) {
        cursor->modbus = cursor->modbus->nextParams;
    } else if (cursor->dlt645 != nullptr) {
        cursor->dlt645 = cursor->dlt645->nextParams;
    }
}

size_t build_telemetry_message(const GATEWAY_PARAMS* gateway, TELEMETRY_CURSOR* cursor, char* buf,
                               size_t size) {
    char id[sizeof gateway->deviceId * 6U];
    json_escape_config(id, sizeof id, reinterpret_cast<const char*>(gateway->deviceId));
    int h = snprintf(buf, size, "{\"deviceId\":\"%s\",\"data\":[", id);
    size_t used = fitted(h, size);
    if (used == 0U) {
        return 0U;
    }
    size_t header = used;
    char entry[TELEMETRY_ENTRY_LEN];
    size_t len = 0U;
    // An entry that does not fit stays under the cursor for the next message.
    while (cursor_entry(cursor, entry, &len)) {
        // The closing "]}" takes the place of the last comma and one byte more, plus the NUL.
        if (len != 0U && used + len + 2U > size) {
            if (used > header) {
                break;
            }
            // Not even alone in a message: it can never be sent, so it is left out.
            len = 0U;
        }
        if (len != 0U) {
            memcpy(buf + used, entry, len);
            used += len;
        }
        cursor_next(cursor);
    }
    if (used == header) {
        buf[0] = '\0';
        return 0U;
    }
    memcpy(buf + used - 1U, "]}", 3U);
    return used + 1U;
}

// --- command replies ---------------------------------------------------------------------------

size_t utf8_char_length(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    unsigned char c = p[0];
    if (c < 0x80U) {
        return c != 0U ? 1U : 0U;
    }
    size_t n;
    unsigned char lo = 0x80U;
    unsigned char hi = 0xBFU;
    if (c >= 0xC2U && c <= 0xDFU) {
        n = 2U;
    } else if (c >= 0xE0U && c <= 0xEFU) {
        n = 3U;
        // No overlong forms, no surrogates.
        lo = c == 0xE0U ? 0xA0U : 0x80U;
        hi = c == 0xEDU ? 0x9FU : 0xBFU;
    } else if (c >= 0xF0U && c <= 0xF4U) {
        n = 4U;
        // No overlong forms, nothing past U+10FFFF.
        lo = c == 0xF0U ? 0x90U : 0x80U;
        hi = c == 0xF4U ? 0x8FU : 0xBFU;
    } else {
        return 0U;
    }
    if (p[1] < lo || p[1] > hi) {
        return 0U;
    }
    for (size_t i = 2U; i < n; ++i) {
        if (p[i] < 0x80U || p[i] > 0xBFU) {
            return 0U;
        }
    }
    return n;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The code unit of a "\uXXXX" escape at `p`, or -1 when `p` holds none.
static long u_escape(const char* p) {
    if (p[0] != '\\' || p[1] != 'u') {
        return -1;
    }
    long v = 0;
    for (int i = 2; i < 6; ++i) {
        int d = hex_digit(p[i]);
        if (d < 0) {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

// The length of a valid JSON escape sequence at `p` (a backslash), 0 when it is none: a lone
// surrogate escape counts as none.
static size_t json_escape_length(const char* p) {
    if (p[1] != '\0' && strchr("\"\\/bfnrt", p[1]) != nullptr) {
        return 2U;
    }
    long v = u_escape(p);
    if (v < 0 || (v >= 0xDC00 && v <= 0xDFFF)) {
        return 0U;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
        long low = u_escape(p + 6);
        return (low >= 0xDC00 && low <= 0xDFFF) ? 12U : 0U;
    }
    return 6U;
}

// Writes `in` as the inside of a JSON string. `raw` texts are JSON source as the configuration
// document wrote them: their valid escape sequences are kept as they are. Anything that would
// make the string invalid is escaped: quotes, backslashes that start no escape, control
// characters; a byte that is not part of a valid UTF-8 character becomes U+FFFD. Only whole
// escapes and characters are written.
static void json_write_text(char* out, size_t size, const char* in, bool raw) {
    if (size == 0U) {
        return;
    }
    size_t o = 0U;
    const char* p = in;
    while (*p != '\0') {
        unsigned char c = static_cast<unsigned char>(*p);
        char esc[8];
        const char* piece = esc;
        size_t n;
        size_t used;
        if (raw && c == '\\' && (n = json_escape_length(p)) != 0U) {
            piece = p;
            used = n;
        } else if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
            n = 2U;
            used = 1U;
        } else if (c < 0x20U || c == 0x7FU) {
            snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            n = 6U;
            used = 1U;
        } else if ((n = utf8_char_length(p)) != 0U) {
            piece = p;
            used = n;
        } else {
            piece = "\\ufffd";
            n = 6U;
            used = 1U;
        }
        if (o + n >= size) {
            break;
        }
        memcpy(out + o, piece, n);
        o += n;
        p += used;
    }
    out[o] = '\0';
}

void json_escape(char* out, size_t size, const char* in) {
    json_write_text(out, size, in, false);
}

void json_escape_config(char* out, size_t size, const char* in) {
    json_write_text(out, size, in, true);
}

size_t format_command_reply(char* out, size_t size, const char* action, const char* identifier,
                            const char* deviceId, const char* messageId, int state,
                            reply_kind_t kind, int coil, const uint8_t* read_buf, int rs,
                            bool identifier_is_config) {
    // Each escaped text takes at most six characters for one of the original.
    char e_action[8];
    char e_identifier[20 * 6];
    char e_device[20 * 6];
    char e_message[10 * 6];
    json_escape(e_action, sizeof e_action, action);
    if (identifier_is_config) {
        json_escape_config(e_identifier, sizeof e_identifier, identifier);
    } else {
        json_escape(e_identifier, sizeof e_identifier, identifier);
    }
    json_escape(e_device, sizeof e_device, deviceId);
    json_escape(e_message, sizeof e_message, messageId);
    static const char kHead[] =
        "{\"action\":\"%s\",\"identifier\":\"%s\",\"deviceId\":\"%s\",\"messageId\":\"%s\","
        "\"state\":%d";
    int n = snprintf(out, size, kHead, e_action, e_identifier, e_device, e_message, state);
    size_t used = fitted(n, size);
    if (used == 0U) {
        return 0U;
    }
    char number[METER_TEXT_LEN];
    format_meter_number(number, read_buf);
    if (kind == REPLY_COIL) {
        n = snprintf(out + used, size - used, ",\"parameter\":%d}", coil);
    } else if (kind == REPLY_METER && rs <= 4) {
        n = snprintf(out + used, size - used, ",\"value\":%s}", number);
    } else if (kind == REPLY_METER) {
        // Five value bytes alone, or the five after a number: printed last byte first.
        const uint8_t* b = rs == 5 ? read_buf : read_buf + 4;
        n = snprintf(out + used, size - used, ",\"value\":\"%02X%02X%02X%02X%02X%s\"}", b[4], b[3],
                     b[2], b[1], b[0], rs == 5 ? "" : number);
    } else {
        n = snprintf(out + used, size - used, "}");
    }
    size_t tail = fitted(n, size - used);
    if (tail == 0U) {
        out[0] = '\0';
        return 0U;
    }
    return used + tail;
}

// --- cJSON member access -----------------------------------------------------------------------

int processIntData(cJSON* data_obj, const char* key) {
    cJSON* item = cJSON_GetObjectItemCaseSensitive(data_obj, key);
    return cJSON_IsNumber(item) ? item->valueint : -1;
}

char* processStringData(cJSON* data_obj, const char* key) {
    cJSON* item = cJSON_GetObjectItemCaseSensitive(data_obj, key);
    return (cJSON_IsString(item) && item->valuestring != nullptr) ? item->valuestring : nullptr;
}

// --- acquisition cycle -------------------------------------------------------------------------

// The coil status buffer holds two bytes: a coil point covers at most 16 coils.
#define COIL_STATUS_LEN 2U
#define COIL_MAX (COIL_STATUS_LEN * 8U)
// The meter result buffer.
#define DLT_READ_BUF_LEN DLT645_RESULT_SIZE

static uint16_t coil_count(const READ_MODBUS_COMMAND* point) {
    uint16_t n = static_cast<uint16_t>(point->registerByteNum / 2U);
    return n > COIL_MAX ? static_cast<uint16_t>(COIL_MAX) : n;
}

// Before a device's Modbus exchanges: the receiver selector and the device's byte order.
static void select_modbus(const DEVICE_PARAMS* device) {
    protocol = PROTOCOL_SELECT_MODBUS;
    mmodbus_set16bitOrder(static_cast<MModBus_16bitOrder_t>(device->MDBbigLittleFormat));
}

static void read_modbus_point(READ_MODBUS_COMMAND* point) {
    if (point->functionCode == 3U) {
        // Only one- and two-register points define a reading.
        if (point->registerByteNum != 2U && point->registerByteNum != 4U) {
            return;
        }
        uint16_t words[2] = {0U, 0U};
        uint16_t count = static_cast<uint16_t>(point->registerByteNum / 2U);
        if (!mmodbus_readHoldingRegisters16i(point->slaveAddress, point->registerAddress, count,
                                             words)) {
            point->rxLen = 0U;
            return;
        }
        uint32_t raw = (count == 2U) ? (static_cast<uint32_t>(words[0]) << 16) | words[1]
                                     : static_cast<uint32_t>(words[0]);
        // The reading as the device holds it; the report scales it by `decimalPoint` exactly.
        memcpy(point->value, &raw, sizeof raw);
        point->rxLen = 4U;
    } else if (point->functionCode == 1U) {
        // A status byte the slave did not send counts as 0.
        uint8_t status[COIL_STATUS_LEN] = {0U, 0U};
        if (!mmodbus_readCoils(point->slaveAddress, point->registerAddress, coil_count(point),
                               status)) {
            point->rxLen = 0U;
            return;
        }
        uint32_t v = (static_cast<uint32_t>(status[0]) << 8) | status[1];
        memcpy(point->value, &v, sizeof v);
        point->rxLen = 4U;
    }
    // Any other function code: no exchange, the point keeps what it has.
}

static dlt645_protocal dlt645_edition(const DEVICE_PARAMS* device) {
    return device->protocol == DLT645_97 ? DLT645_1997 : DLT645_2007;
}

uint32_t dlt645_points_left_out = 0U;

static void read_dlt645_point(const DEVICE_PARAMS* device, READ_DLT645_COMMAND* point) {
    uint8_t read_buf[DLT_READ_BUF_LEN];
    memset(read_buf, 0, sizeof read_buf);
    if (!dlt645_can_decode(point->Identification, dlt645_edition(device))) {
        // Its bytes would be published as a number they are not.
        point->rxLen = 0U;
        dlt645_points_left_out++;
        LOG_PRINT(LOG_WARN, "%s %s: identifier %08lX cannot be decoded, left out (%lu)",
                  reinterpret_cast<const char*>(device->deviceID),
                  reinterpret_cast<const char*>(point->keyword),
                  static_cast<unsigned long>(point->Identification),
                  static_cast<unsigned long>(dlt645_points_left_out));
        return;
    }
    dlt645_set_addr(&dlt645, point->deviceID645);
    int8_t rs = static_cast<int8_t>(
        dlt645_read_data(&dlt645, point->Identification, read_buf, dlt645_edition(device)));
    if (rs < 0) {
        point->rxLen = 0U;
    } else if (rs <= 4) {
        memcpy(point->data, read_buf, 4U);
        point->rxLen = 4U;
    } else if (rs == 5) {
        memcpy(point->data, read_buf, 5U);
        point->rxLen = 5U;
    } else {
        memcpy(point->data, read_buf, 9U);
        point->rxLen = 9U;
    }
}

void Read_Data(void) {
    GATEWAY_PARAMS* gateway = get_gateway_config_params();
    bool first = true;
    for (DEVICE_PARAMS* device = gateway->device_params; device != nullptr;
         device = device->nextDevice) {
        if (device->params == nullptr) {
            continue;
        }
        if (device->protocol == MODBUS) {
            READ_MODBUS_COMMAND* point = device->params->node_read_modbus_command;
            if (point == nullptr) {
                continue;
            }
            select_modbus(device);
            for (; point != nullptr; point = point->nextParams) {
                // The reload after each point but the last of the cycle.
                if (!first) {
                    task_fwdgt_reload();
                }
                first = false;
                delay_1ms(10U);
                read_modbus_point(point);
            }
        } else if (device->protocol == DLT645_07 || device->protocol == DLT645_97) {
            READ_DLT645_COMMAND* point = device->params->node_read_dlt645_command;
            if (point == nullptr) {
                continue;
            }
            protocol = PROTOCOL_SELECT_DLT645;
            for (; point != nullptr; point = point->nextParams) {
                if (!first) {
                    task_fwdgt_reload();
                }
                first = false;
                delay_1ms(10U);
                read_dlt645_point(device, point);
            }
        }
        // A device of another code has no exchange.
    }
}

// --- telemetry report --------------------------------------------------------------------------

void MQTTPublish(void) {
    GATEWAY_PARAMS* gateway = get_gateway_config_params();
    char* text = static_cast<char*>(malloc(TELEMETRY_BUF_LEN));
    if (text == nullptr) {
        return;
    }
    TELEMETRY_CURSOR cursor;
    telemetry_cursor_init(&cursor, gateway);
    while (build_telemetry_message(gateway, &cursor, text, TELEMETRY_BUF_LEN) != 0U) {
        EC800MPublish(reinterpret_cast<const char*>(gateway->messageTopic), text,
                      EC800M_PUBLISH_TELEMETRY);
    }
    free(text);
}

// --- cloud commands ----------------------------------------------------------------------------

// Local copies of a command's texts, at most their buffer less one.
#define CMD_ID_LEN 20U
#define CMD_MESSAGE_ID_LEN 10U

// Copies at most size - 1 characters, cut at a UTF-8 character boundary; returns false when `in`
// was longer (it was cut).
static bool copy_text(char* out, size_t size, const char* in) {
    out[0] = '\0';
    if (in == nullptr) {
        return true;
    }
    size_t n = 0U;
    while (in[n] != '\0') {
        size_t len = utf8_char_length(in + n);
        if (len == 0U) {
            len = 1U;  // a stray byte: written as U+FFFD when the text is echoed
        }
        if (n + len > size - 1U) {
            break;
        }
        n += len;
    }
    memcpy(out, in, n);
    out[n] = '\0';
    return in[n] == '\0';
}

// The first node of a list whose identifier equals `id`: each kind of node keeps its
// identifier and its link at its own offsets.
static void* find_named(void* node, size_t name_offset, size_t link_offset, const char* id) {
    while (node != nullptr && strcmp(static_cast<const char*>(node) + name_offset, id) != 0) {
        memcpy(&node, static_cast<uint8_t*>(node) + link_offset, sizeof node);
    }
    return node;
}
#define FIND_NAMED(head, type, name, link, id) \
    static_cast<type*>(find_named((head), offsetof(type, name), offsetof(type, link), (id)))

// The command's "parameter" as the value a write command may send: a number with an integral
// value within 0..`max`. Anything else (missing, not a number, a fraction, out of range) is no
// value at all.
static bool parameter_value(cJSON* root, uint32_t max, uint16_t* value) {
    cJSON* item = cJSON_GetObjectItemCaseSensitive(root, "parameter");
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    // cJSON's integer is the number cut toward zero and held within the int range: it stands
    // for the number only when they are equal (never for NaN).
    const int v = item->valueint;
    *value = static_cast<uint16_t>(v);
    return v >= 0 && static_cast<uint32_t>(v) <= max && static_cast<double>(v) == item->valuedouble;
}

// The values the write helpers take: a register any 16-bit value, a coil the byte of
// mmodbus_writeCoil (0 switches it OFF, any other ON).
#define WRITE_REGISTER_MAX 0xFFFFU
#define WRITE_COIL_MAX 0xFFU

// --- writes already carried out ----------------------------------------------------------------

// The last COMMAND_MEMORY writes, in the backup registers, which keep them across the gateway's
// own restarts (after which the broker hands a retained command over again): per write a key
// from its whole messageId with the reply's state in bit 0, two registers each (data registers
// 10 to 41), in a ring whose next slot data register 4 names. The registers come up zero at
// power-on: no key is zero.
#define COMMAND_REG_NEXT BKP_DATA(4U)
#define COMMAND_REG(i) REG32(BKP + 0x40U + 4U * (i))
#define COMMAND_MEMORY 16U

// FNV-1a over the text.
static uint32_t command_key(const char* id) {
    uint32_t h = 2166136261U;
    while (*id != '\0') {
        h = (h ^ static_cast<uint8_t>(*id++)) * 16777619U;
    }
    return h | 2U;
}

// The remembered state of the write with `key`, -1 when none is remembered.
static int command_state(uint32_t key) {
    for (unsigned r = 0U; r < 2U * COMMAND_MEMORY; r += 2U) {
        const uint32_t v = (static_cast<uint32_t>(COMMAND_REG(r) & 0xFFFFU) << 16) |
                           (COMMAND_REG(r + 1U) & 0xFFFFU);
        if (((v ^ key) & ~1U) == 0U) {
            return static_cast<int>(v & 1U);
        }
    }
    return -1;
}

static void command_remember(uint32_t key, int state) {
    uint32_t next = COMMAND_REG_NEXT & 0xFFFFU;
    if (next >= COMMAND_MEMORY) {
        next = 0U;
    }
    const uint32_t v = (key & ~1U) | static_cast<uint32_t>(state);
    COMMAND_REG(2U * next) = v >> 16;
    COMMAND_REG(2U * next + 1U) = v & 0xFFFFU;
    COMMAND_REG_NEXT = next + 1U;
}

// Why a command's text can be read two ways, null when it cannot: a member twice at the
// command's level (parsers differ on which one counts) or a NUL in a text (cut short here, kept
// whole elsewhere).
static const char* ambiguity(const char* text, const cJSON* root) {
    bool in_string = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (in_string && *p == '\\') {
            if (strncmp(p + 1, "u0000", 5) == 0) {
                return "a NUL in a text";
            }
            if (*++p == '\0') {
                break;
            }
        } else if (*p == '"') {
            in_string = !in_string;
        }
    }
    for (const cJSON* a = root->child; a != nullptr; a = a->next) {
        for (const cJSON* b = a->next; b != nullptr; b = b->next) {
            // Members of an object always have their names.
            if (strcmp(a->string, b->string) == 0) {
                return "a member twice";
            }
        }
    }
    return nullptr;
}

// Carries out one parsed command (only when `execute`: otherwise it names nothing) and formats
// its reply into `payload_out`. Returns true for a write it has dealt with (put on the bus now,
// whatever the slave answered, or answered as a repeat): a retained copy on the broker would
// bring it back at the next connection.
static bool handle_command(GATEWAY_PARAMS* gateway, cJSON* root, char* payload_out, bool execute) {
    char action[2];
    char identifier[CMD_ID_LEN];
    char deviceId[CMD_ID_LEN];
    char messageId[CMD_MESSAGE_ID_LEN];
    // An action is "0" or "1" exactly; a longer text is neither.
    bool action_whole = copy_text(action, sizeof action, processStringData(root, "action"));
    bool identifier_whole =
        copy_text(identifier, sizeof identifier, processStringData(root, "identifier"));
    bool device_whole = copy_text(deviceId, sizeof deviceId, processStringData(root, "deviceId"));
    const char* full_message_id = processStringData(root, "messageId");
    copy_text(messageId, sizeof messageId, full_message_id);
    const char act = action_whole ? action[0] : '\0';

    // A text cut to its copy names nothing configured (identifiers hold at most 19 characters).
    DEVICE_PARAMS* device =
        device_whole && execute
            ? FIND_NAMED(gateway->device_params, DEVICE_PARAMS, deviceID, nextDevice, deviceId)
            : nullptr;
    if (device != nullptr && device->params == nullptr) {
        device = nullptr;
    }
    const char* used_identifier = identifier;
    bool identifier_is_config = false;
    bool written = false;
    int state = 0;
    reply_kind_t kind = REPLY_STATE_ONLY;
    int coil = 0;
    uint8_t read_buf[DLT_READ_BUF_LEN];
    memset(read_buf, 0, sizeof read_buf);
    int rs = 0;

    if (device != nullptr && act == '0') {
        WRITE_MODBUS_COMMAND* w =
            identifier_whole ? FIND_NAMED(device->params->node_write_modbus_command,
                                          WRITE_MODBUS_COMMAND, keyword, nextParams, identifier)
                             : nullptr;
        uint16_t parameter = 0U;
        // Only a value the command holds and the point takes goes on the bus; any other write
        // is answered with state 0 and no exchange.
        if (w != nullptr && (w->functionCode == 5U || w->functionCode == 6U) &&
            parameter_value(root, w->functionCode == 5U ? WRITE_COIL_MAX : WRITE_REGISTER_MAX,
                            &parameter)) {
            written = true;
            // A write the gateway has carried out already is answered as then, not repeated: a
            // command without messageId cannot be recognised and is carried out every time.
            const uint32_t key = full_message_id != nullptr && full_message_id[0] != '\0'
                                     ? command_key(full_message_id)
                                     : 0U;
            state = key != 0U ? command_state(key) : -1;
            if (state >= 0) {
                LOG_PRINT(LOG_INFO, "write %s repeated: answered", messageId);
            } else {
                select_modbus(device);
                const bool ok = w->functionCode == 5U
                                    ? mmodbus_writeCoil(w->slaveAddress, w->registerAddress,
                                                        static_cast<uint8_t>(parameter))
                                    : mmodbus_writeHoldingRegister16i(
                                          w->slaveAddress, w->registerAddress, parameter);
                state = ok ? 1 : 0;
                if (key != 0U) {
                    command_remember(key, state);
                }
            }
        }
    } else if (device != nullptr && act == '1' && device->protocol == MODBUS) {
        READ_MODBUS_COMMAND* p =
            identifier_whole ? FIND_NAMED(device->params->node_read_modbus_command,
                                          READ_MODBUS_COMMAND, keyword, nextParams, identifier)
                             : nullptr;
        if (p != nullptr && p->functionCode == 1U) {
            select_modbus(device);
            uint8_t status[COIL_STATUS_LEN] = {0U, 0U};
            if (mmodbus_readCoils(p->slaveAddress, p->registerAddress, coil_count(p), status)) {
                state = 1;
                kind = REPLY_COIL;
                coil = status[0] & 1U;
            }
        }
    } else if (device != nullptr && act == '1' &&
               (device->protocol == DLT645_07 || device->protocol == DLT645_97)) {
        // A meter answers with its first point whatever the command names.
        READ_DLT645_COMMAND* p = device->params->node_read_dlt645_command;
        if (p != nullptr) {
            used_identifier = reinterpret_cast<const char*>(p->keyword);
            identifier_is_config = true;
            protocol = PROTOCOL_SELECT_DLT645;
            dlt645_set_addr(&dlt645, p->deviceID645);
            int8_t r = static_cast<int8_t>(
                dlt645_read_data(&dlt645, p->Identification, read_buf, dlt645_edition(device)));
            if (r >= 0) {
                state = 1;
                kind = REPLY_METER;
                rs = r;
            }
        }
    }
    // Everything else (no such action, device or point; a function code without an exchange)
    // is answered with state 0, so that every command gets exactly one reply of its own.
    format_command_reply(payload_out, MQTT_REPLY_LEN, action, used_identifier, deviceId, messageId,
                         state, kind, coil, read_buf, rs, identifier_is_config);
    return written;
}

bool parseMQTTDataWithin(GATEWAY_PARAMS* gateway, uint32_t budget_ms) {
    const int32_t start = gettick();
    // Static: the main loop is their only user, and on the stack they would be the deepest
    // frame of the firmware.
    static uint8_t json[MQTT_JSON_LEN];
    static char payload_out[MQTT_REPLY_LEN];
    MQTT_REPORT_DROPS();
    while (UART0_RX_MQTT_SUB_STAT == 1U) {
        UART0_RX_MQTT_SUB_STAT = 0U;
        for (;;) {
            if (tick_elapsed(start, gettick()) >= budget_ms) {
                // The rest waits for the next slice; the flag makes that slice look again.
                if (mqttRecv.pR != mqttRecv.pW) {
                    UART0_RX_MQTT_SUB_STAT = 1U;
                    return true;
                }
                break;
            }
            if (!MQTT_BUFFER_READ(json)) {
                break;
            }
            LOG_PRINT(LOG_INFO, "Received JSON: %s", reinterpret_cast<const char*>(json));
            cJSON* root = cJSON_Parse(reinterpret_cast<const char*>(json));
            if (root != nullptr) {
                // Each reply is formatted afresh: none can carry another command's text.
                memset(payload_out, 0, sizeof payload_out);
                const char* why = ambiguity(reinterpret_cast<const char*>(json), root);
                if (why != nullptr) {
                    LOG_PRINT(LOG_WARN, "command refused, ambiguous: %s", why);
                }
                const bool written = handle_command(gateway, root, payload_out, why == nullptr);
                if (payload_out[0] != '\0') {
                    EC800MPublish(reinterpret_cast<const char*>(gateway->messageTopic), payload_out,
                                  EC800M_PUBLISH_REPLY);
                }
                // However many writes come between two connections, a retained one cannot come
                // back once cleared; the empty message the broker then hands back is no command.
                if (written) {
                    EC800MPublish(reinterpret_cast<const char*>(gateway->commandTopic), "",
                                  EC800M_PUBLISH_CLEAR);
                }
                cJSON_Delete(root);
            }
            // A long run of commands must not let the watchdog expire.
            task_fwdgt_reload();
        }
    }
    return false;
}

void parseMQTTData(GATEWAY_PARAMS* gateway) {
    parseMQTTDataWithin(gateway, UINT32_MAX);
}
