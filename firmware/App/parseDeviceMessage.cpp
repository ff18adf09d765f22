// Acquisition cycle, telemetry report and cloud command handling.
#include "parseDeviceMessage.h"

#include <cstdio>
#include <cstring>

// --- telemetry text builder --------------------------------------------------------------------

static float float_of(const uint8_t* bytes) {
    float f;
    memcpy(&f, bytes, sizeof f);
    return f;
}

static uint32_t u32_of(const uint8_t* bytes) {
    uint32_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

// snprintf's count, or 0 when the text did not fit (a cut entry would be invalid JSON).
static size_t fitted(int n, size_t size) {
    return (n > 0 && static_cast<size_t>(n) < size) ? static_cast<size_t>(n) : 0U;
}

size_t telemetry_entry_modbus(char* out, const DEVICE_PARAMS* device,
                              const READ_MODBUS_COMMAND* point) {
    if (point->rxLen == 0U) {
        return 0U;
    }
    const char* dev = reinterpret_cast<const char*>(device->deviceID);
    const char* key = reinterpret_cast<const char*>(point->keyword);
    int n = 0;
    if (point->functionCode == 3U && point->decimalPoint != 0U) {
        n = snprintf(out, TELEMETRY_ENTRY_LEN, "{\"deviceId\":\"%s\",\"%s\": %.2f},", dev, key,
                     static_cast<double>(float_of(point->value)));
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
    const char* dev = reinterpret_cast<const char*>(device->deviceID);
    const char* key = reinterpret_cast<const char*>(point->keyword);
    const uint8_t* d = point->data;
    int n = 0;
    switch (point->rxLen) {
        case 4:
            n = snprintf(out, TELEMETRY_ENTRY_LEN, "{\"deviceId\":\"%s\",\"%s\": %.2f},", dev, key,
                         static_cast<double>(float_of(d)));
            break;
        case 5:
            n = snprintf(out, TELEMETRY_ENTRY_LEN,
                         "{\"deviceId\":\"%s\",\"%s\": \"%02X%02X%02X%02X%02X\"},", dev, key, d[4],
                         d[3], d[2], d[1], d[0]);
            break;
        case 9:
            n = snprintf(out, TELEMETRY_ENTRY_LEN,
                         "{\"deviceId\":\"%s\",\"%s\":\"%02X%02X%02X%02X%02X%.2f\"},", dev, key,
                         d[8], d[7], d[6], d[5], d[4], static_cast<double>(float_of(d)));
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
    int h = snprintf(buf, size, "{\"deviceId\":\"%s\",\"data\":[",
                     reinterpret_cast<const char*>(gateway->deviceId));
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

void json_escape(char* out, size_t size, const char* in) {
    if (size == 0U) {
        return;
    }
    size_t o = 0U;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != 0U; ++p) {
        char esc[7];
        size_t n;
        if (*p == '"' || *p == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(*p);
            n = 2U;
        } else if (*p < 0x20U || *p == 0x7FU) {
            snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(*p));
            n = 6U;
        } else {
            esc[0] = static_cast<char>(*p);
            n = 1U;
        }
        if (o + n >= size) {
            break;
        }
        memcpy(out + o, esc, n);
        o += n;
    }
    out[o] = '\0';
}

size_t format_command_reply(char* out, size_t size, const char* action, const char* identifier,
                            const char* deviceId, const char* messageId, int state,
                            reply_kind_t kind, int coil, const uint8_t* read_buf, int rs) {
    // Each escaped text takes at most six characters for one of the original.
    char e_action[8];
    char e_identifier[20 * 6];
    char e_device[20 * 6];
    char e_message[10 * 6];
    json_escape(e_action, sizeof e_action, action);
    json_escape(e_identifier, sizeof e_identifier, identifier);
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
    if (kind == REPLY_COIL) {
        n = snprintf(out + used, size - used, ",\"parameter\":%d}", coil);
    } else if (kind == REPLY_METER && rs <= 4) {
        n = snprintf(out + used, size - used, ",\"value\":%.2f}",
                     static_cast<double>(float_of(read_buf)));
    } else if (kind == REPLY_METER && rs == 5) {
        n = snprintf(out + used, size - used, ",\"value\":\"%02X%02X%02X%02X%02X\"}", read_buf[4],
                     read_buf[3], read_buf[2], read_buf[1], read_buf[0]);
    } else if (kind == REPLY_METER) {
        n = snprintf(out + used, size - used, ",\"value\":\"%02X%02X%02X%02X%02X%.2f\"}",
                     read_buf[8], read_buf[7], read_buf[6], read_buf[5], read_buf[4],
                     static_cast<double>(float_of(read_buf)));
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
