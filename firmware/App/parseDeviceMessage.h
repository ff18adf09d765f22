// Acquisition cycle, telemetry report and cloud command handling.
//
// Read_Data reads every read point of every configured field device once and stores the
// readings in the configuration model; MQTTPublish turns the valid readings into telemetry
// messages on messageTopic; parseMQTTData carries out the JSON commands queued from the command
// topic and answers each on messageTopic.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>

#include "device_message.h"

// First character of a command's "action".
#define MQTT_SUB_CMD_WRITE 0
#define MQTT_SUB_CMD_READ 1

// The telemetry text buffer, terminator included.
#define TELEMETRY_BUF_LEN 25600U
// Room for one telemetry entry: two 19-character identifiers, each escaped to at most six
// characters for one, the member punctuation and the longest value (a maximum demand's ten
// time digits and its number).
#define TELEMETRY_ID_LEN (19U * 6U + 1U)
#define TELEMETRY_ENTRY_LEN 320U
// The reply buffer. Every text a reply echoes is JSON-escaped, which can grow it to six times
// its length, so the longest reply takes about 400 characters.
#define MQTT_REPLY_LEN 512U

// One acquisition cycle over the device list of gateway_config_params.
void Read_Data(void);

// Publishes the valid readings. When they do not fit one message they go out in several, each a
// complete telemetry message with the same header; nothing is published when no point holds a
// reading.
void MQTTPublish(void);

// Handles every command queued since the last call, one reply per command.
void parseMQTTData(GATEWAY_PARAMS* gateway);
// The same, but takes up a command only while `budget_ms` milliseconds have not passed since the
// call began, so the call ends at most one command's handling after the budget; the watchdog is
// reloaded after each command. Returns true when commands are left for a later call.
bool parseMQTTDataWithin(GATEWAY_PARAMS* gateway, uint32_t budget_ms);

// The member `key` of `data_obj` as an integer, -1 when it is missing or not a number.
int processIntData(cJSON* data_obj, const char* key);
// The member `key` of `data_obj` as a text, null when it is missing or not a text.
char* processStringData(cJSON* data_obj, const char* key);

// --- telemetry text builder --------------------------------------------------------------------

// Where the next telemetry message continues in the device list.
struct TELEMETRY_CURSOR {
    const DEVICE_PARAMS* device;
    const READ_MODBUS_COMMAND* modbus;
    const READ_DLT645_COMMAND* dlt645;
};

// Places the cursor on the first point of the first device.
void telemetry_cursor_init(TELEMETRY_CURSOR* cursor, const GATEWAY_PARAMS* gateway);

// Builds the next telemetry message from `cursor` on into `buf` (`size` bytes) and advances the
// cursor past the points it took. Returns the message length, 0 when no point with a reading is
// left. Never writes past `size`; time linear in the number of points.
size_t build_telemetry_message(const GATEWAY_PARAMS* gateway, TELEMETRY_CURSOR* cursor, char* buf,
                               size_t size);

// Room for a scaled register reading: ten digits, the point, two decimals and the NUL.
#define SCALED_TEXT_LEN 16U

// Prints the unsigned reading `raw` divided by 10 to the power `precise` with two decimals,
// rounded half up, exactly (no floating point): 305419896 with precise 1 is "30541989.60".
void format_scaled(char* out, size_t size, uint32_t raw, uint8_t precise);

// Room for a meter number: its sign and a scaled reading.
#define METER_TEXT_LEN (SCALED_TEXT_LEN + 1U)

// Prints the meter number of the DL/T 645 decoder (4 bytes at `bytes`, dlt645_data.h) into
// `out` (METER_TEXT_LEN bytes) with its two decimals exactly, "-" first when its sign is set.
void format_meter_number(char* out, const uint8_t* bytes);

// Meter points left out of the telemetry since start-up because their identifier has no
// decoding (each one is also logged).
extern uint32_t dlt645_points_left_out;

// The entry of one point, terminating comma included, into `out` (TELEMETRY_ENTRY_LEN bytes).
// Returns its length, 0 when the point contributes nothing.
size_t telemetry_entry_modbus(char* out, const DEVICE_PARAMS* device,
                              const READ_MODBUS_COMMAND* point);
size_t telemetry_entry_dlt645(char* out, const DEVICE_PARAMS* device,
                              const READ_DLT645_COMMAND* point);

// --- command replies ---------------------------------------------------------------------------

// Copies `in` into `out` (`size` bytes) as the inside of a JSON string: quote, backslash and
// control characters escaped, a byte that belongs to no valid UTF-8 character written as U+FFFD.
// An escape or character that does not fit whole is left out; `out` is always terminated.
void json_escape(char* out, size_t size, const char* in);
// The same for a configuration text, which holds the document's JSON source: escape sequences
// that are valid are kept as written (so the text means what the document meant), a backslash
// that starts none is escaped.
void json_escape_config(char* out, size_t size, const char* in);
// Bytes of the valid UTF-8 character at `text` (1 to 4), 0 for the end of the text or a byte
// that starts no valid character (overlong forms and surrogates included).
size_t utf8_char_length(const char* text);

// What follows the state in a reply.
typedef enum {
    REPLY_STATE_ONLY = 0,  // writes, failed reads, commands that name nothing configured
    REPLY_COIL = 1,        // a coil read: "parameter" with the coil state
    REPLY_METER = 2,       // a meter read: "value" in the form the result count selects
} reply_kind_t;

// Formats one reply into `out` (`size` bytes); the four texts are escaped, the identifier as a
// configuration text when `identifier_is_config` (a meter's point). For REPLY_METER, `read_buf`
// holds the meter result and `rs` its byte count. Returns the reply's length, 0 when it does not
// fit.
size_t format_command_reply(char* out, size_t size, const char* action, const char* identifier,
                            const char* deviceId, const char* messageId, int state,
                            reply_kind_t kind, int coil, const uint8_t* read_buf, int rs,
                            bool identifier_is_config = false);
