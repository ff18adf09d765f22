// The telemetry text and the command replies, built from a hand-made configuration model.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "parseDeviceMessage.h"
#include "strict_json.h"

namespace {

// Fills a fixed-size text field. The array's length N is deduced from the argument, and the strict
// less-than keeps one byte for the terminating zero. On a text that is too long the ASSERT returns
// from this helper alone: the field keeps its old content and the caller carries on, with the test
// marked failed.
template <size_t N>
void set_text(uint8_t (&field)[N], const std::string& s) {
    ASSERT_LT(s.size(), N);
    std::memset(field, 0, N);
    std::memcpy(field, s.data(), s.size());
}

// Stores the value in the host's byte order, so on a little-endian machine 235 becomes EB 00 00
// 00. The copy goes through memcpy because the target is a plain byte array with no promise of
// alignment.
void put_u32(uint8_t* bytes, uint32_t v) {
    std::memcpy(bytes, &v, sizeof v);
}

// A configuration model whose nodes live as long as the fixture.
class Model {
  public:
    explicit Model(const std::string& gateway_id) {
        // Clearing the whole structure also makes the device list's head null, which is what ends
        // the walk in device().
        std::memset(&gw_, 0, sizeof gw_);
        set_text(gw_.deviceId, gateway_id);
    }
    // Adds a zeroed device at the tail of the gateway's list, so list order is the order of the
    // calls. Each device gets its own holder, whose two point lists start out empty for modbus()
    // and meter() to extend.
    DEVICE_PARAMS* device(const std::string& id, uint8_t protocol) {
        auto& d = devices_.emplace_back();
        auto& h = holders_.emplace_back();
        std::memset(&d, 0, sizeof d);
        std::memset(&h, 0, sizeof h);
        set_text(d.deviceID, id);
        d.protocol = protocol;
        d.params = &h;
        // The walk holds the address of the link rather than a node. In an empty list that address
        // is the head itself, so the first device needs no case of its own.
        DEVICE_PARAMS** link = &gw_.device_params;
        while (*link != nullptr) {
            link = &(*link)->nextDevice;
        }
        *link = &d;
        return &d;
    }
    // Appends a Modbus read point with a zero value and rxLen 0. The builder treats rxLen 0 as a
    // failed read, so a test that wants the point printed has to set rxLen through the returned
    // pointer.
    READ_MODBUS_COMMAND* modbus(DEVICE_PARAMS* d, const std::string& key, uint8_t fc, uint8_t dp) {
        auto& p = modbus_.emplace_back();
        std::memset(&p, 0, sizeof p);
        set_text(p.keyword, key);
        p.functionCode = fc;
        p.decimalPoint = dp;
        p.registerByteNum = 2;
        READ_MODBUS_COMMAND** link = &d->params->node_read_modbus_command;
        while (*link != nullptr) {
            link = &(*link)->nextParams;
        }
        *link = &p;
        return &p;
    }
    // The meter counterpart of modbus(): it appends to the DLT645 list of the same holder and
    // likewise leaves rxLen at 0. It does not look at the device's protocol, which lets a test
    // hang points on the list that does not match.
    READ_DLT645_COMMAND* meter(DEVICE_PARAMS* d, const std::string& key) {
        auto& p = meter_.emplace_back();
        std::memset(&p, 0, sizeof p);
        set_text(p.keyword, key);
        READ_DLT645_COMMAND** link = &d->params->node_read_dlt645_command;
        while (*link != nullptr) {
            link = &(*link)->nextParams;
        }
        *link = &p;
        return &p;
    }
    const GATEWAY_PARAMS* gateway() const { return &gw_; }

    // Every message the report would publish, with a buffer of `size` bytes.
    std::vector<std::string> messages(size_t size = TELEMETRY_BUF_LEN) const {
        std::vector<std::string> out;
        // Adds 64 marker bytes behind the part the builder is told about, so that a write past
        // `size` lands in memory the test owns and can inspect.
        std::vector<char> buf(size + 64, '\x5A');
        TELEMETRY_CURSOR cursor;
        // Initialised once, before the loop: the cursor carries the position from one message to
        // the next, and resetting it inside the loop would produce the first message again and
        // again.
        telemetry_cursor_init(&cursor, &gw_);
        // The bound turns a builder that makes no progress into a test failure instead of a hang.
        for (int guard = 0; guard < 10000; ++guard) {
            size_t n = build_telemetry_message(&gw_, &cursor, buf.data(), size);
            // Nothing written past the buffer.
            for (size_t i = size; i < buf.size(); ++i) {
                EXPECT_EQ(buf[i], '\x5A') << "byte " << i << " past the buffer was written";
            }
            // Zero ends the report. It comes back when no entry is left, and also when the buffer
            // cannot hold even one entry. The marker check stands before this return, so the last
            // call is checked as well.
            if (n == 0) {
                return out;
            }
            EXPECT_EQ(n, std::strlen(buf.data()));
            out.emplace_back(buf.data(), n);
        }
        ADD_FAILURE() << "the builder never ran out of entries";
        return out;
    }

  private:
    GATEWAY_PARAMS gw_;
    // Deques, because emplace_back leaves references to existing elements valid. The lists are raw
    // pointers to these elements, and a vector would move them when it grows.
    std::deque<DEVICE_PARAMS> devices_;
    std::deque<PARAMS_PROTOCOL_COMMAND> holders_;
    std::deque<READ_MODBUS_COMMAND> modbus_;
    std::deque<READ_DLT645_COMMAND> meter_;
};

// The worked example: one holding-register point with one decimal that read 235.
TEST(TelemetryText, SingleHoldingRegisterExampleIs58Characters) {
    Model m("G1");
    auto* p = m.modbus(m.device("D1", MODBUS), "temp", 3, 1);
    // With one decimal, 235 means 23.5, and it is printed with two places as 23.50. The 58
    // characters are 25 for the header, 31 for the entry and 2 for the closing brackets.
    put_u32(p->value, 235);
    p->rxLen = 4;
    auto msgs = m.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], R"({"deviceId":"G1","data":[{"deviceId":"D1","temp": 23.50}]})");
    EXPECT_EQ(msgs[0].size(), 58u);
}

struct EntryCase {
    const char* name;
    uint8_t protocol;
    uint8_t function_code;  // Modbus only
    uint8_t decimal_point;
    // Zero stands for a failed read. For a meter the length also chooses the format: 4 is a
    // number, 5 a hexadecimal text, 9 a number with a time, and a length such as 6 gives no entry.
    uint8_t rx_len;
    // The test copies 4 bytes for Modbus and 9 for a meter whatever rx_len says, so a meter case
    // must supply at least nine.
    std::vector<uint8_t> bytes;  // value or data
    const char* entry;           // expected entry without its comma; "" for none
};

class TelemetryEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TelemetryEntry, FormatsTheReading) {
    const EntryCase& c = GetParam();
    Model m("GW");
    DEVICE_PARAMS* d = m.device("DEV", c.protocol);
    if (c.protocol == MODBUS) {
        auto* p = m.modbus(d, "k", c.function_code, c.decimal_point);
        std::memcpy(p->value, c.bytes.data(), 4);
        p->rxLen = c.rx_len;
    } else {
        auto* p = m.meter(d, "k");
        std::memcpy(p->data, c.bytes.data(), 9);
        p->rxLen = c.rx_len;
    }
    auto msgs = m.messages();
    // A reading that is left out must leave no message at all, not one with an empty data array.
    if (std::string(c.entry).empty()) {
        // msgs[0] is evaluated only when the expectation fails, which is when that element exists.
        EXPECT_TRUE(msgs.empty()) << msgs[0];
        return;
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], std::string(R"({"deviceId":"GW","data":[)") + c.entry + "]}");
}

// A meter number as the decoder stores it: hundredths, the sign in the top bit.
std::vector<uint8_t> num(int64_t hundredths, std::vector<uint8_t> tail = {0, 0, 0, 0, 0}) {
    std::vector<uint8_t> b(4 + tail.size(), 0);
    // Sign and magnitude, not two's complement: -12.34 is passed as -1234 and stored as 0x4D2 with
    // the top bit set, 0x800004D2.
    const uint32_t v = static_cast<uint32_t>(hundredths < 0 ? -hundredths : hundredths) |
                       (hundredths < 0 ? 0x80000000u : 0u);
    std::memcpy(b.data(), &v, 4);
    for (size_t i = 0; i < tail.size(); ++i) {
        b[4 + i] = tail[i];
    }
    return b;
}
// Nine bytes although the value takes four, the same length num() gives with its default tail.
std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(9, 0);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Coil cases turn on the lowest bit of the second byte: 0x0100 is stored as 00 01 and reads 1,
// while 0xFEFF is stored as FF FE and reads 0 although every other bit is set. Meter bytes are
// printed last byte first, so the tail 30 10 25 12 23 becomes 2312251030, followed directly by
// 12.34. Cases that expect no entry still carry a nonzero value, so the missing entry comes from
// the length or the function code. The lambda's names must be plain alphanumerics, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelemetryEntry,
    ::testing::Values(
        EntryCase{"TwoRegistersSignedMinus2", MODBUS, 3, 0, 4, u32(0xFFFFFFFEu),
                  R"({"deviceId":"DEV","k": -2})"},
        EntryCase{"RegisterInteger", MODBUS, 3, 0, 4, u32(65538),
                  R"({"deviceId":"DEV","k": 65538})"},
        EntryCase{"RegisterScaled", MODBUS, 3, 2, 4, u32(12345),
                  R"({"deviceId":"DEV","k": 123.45})"},
        EntryCase{"CoilOn", MODBUS, 1, 0, 4, u32(0x0100), R"({"deviceId":"DEV","k": 1})"},
        EntryCase{"CoilOff", MODBUS, 1, 0, 4, u32(0x0000), R"({"deviceId":"DEV","k": 0})"},
        EntryCase{"CoilOffOthersOn", MODBUS, 1, 0, 4, u32(0xFEFF), R"({"deviceId":"DEV","k": 0})"},
        EntryCase{"FailedPointLeftOut", MODBUS, 3, 1, 0, num(100), ""},
        EntryCase{"OtherFunctionCode", MODBUS, 4, 0, 4, u32(7), ""},
        EntryCase{"MeterNumber", DLT645_07, 0, 0, 4, num(123450),
                  R"({"deviceId":"DEV","k": 1234.50})"},
        EntryCase{"MeterFiveBytes",
                  DLT645_97,
                  0,
                  0,
                  5,
                  {1, 2, 3, 4, 5, 0, 0, 0, 0},
                  R"({"deviceId":"DEV","k": "0504030201"})"},
        EntryCase{"MaximumDemandWithTime", DLT645_07, 0, 0, 9,
                  num(1234, {0x30, 0x10, 0x25, 0x12, 0x23}),
                  R"({"deviceId":"DEV","k":"231225103012.34"})"},
        EntryCase{"MeterOtherLength", DLT645_07, 0, 0, 6, num(100), ""},
        EntryCase{"MeterFailed", DLT645_07, 0, 0, 0, num(100), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelemetryText, DevicesAndPointsInListOrderAndOddDevicesPassedOver) {
    Model m("GW");
    DEVICE_PARAMS* a = m.device("A", MODBUS);
    m.device("EMPTY", MODBUS);  // no read points
    m.device("ALIEN", 9);       // unknown code
    DEVICE_PARAMS* b = m.device("B", DLT645_07);
    // The length is set so that this point counts as a good reading: it would show up in the text
    // if the builder walked the wrong list.
    m.modbus(b, "ignored", 3, 0)->rxLen = 4;  // a meter's Modbus list is not its kind
    // A braced list is evaluated left to right, so a1 is linked before a2, and the expected text
    // depends on that.
    for (auto* p : {m.modbus(a, "a1", 3, 0), m.modbus(a, "a2", 3, 0)}) {
        put_u32(p->value, 1);
        p->rxLen = 4;
    }
    for (auto* p : {m.meter(b, "b1"), m.meter(b, "b2")}) {
        put_u32(p->data, 200);
        p->rxLen = 4;
    }
    auto msgs = m.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0],
              R"({"deviceId":"GW","data":[{"deviceId":"A","a1": 1},{"deviceId":"A","a2": 1},)"
              R"({"deviceId":"B","b1": 2.00},{"deviceId":"B","b2": 2.00}]})");
}

TEST(TelemetryText, NothingWhenNoDeviceOrEveryReadFailed) {
    Model empty("GW");
    EXPECT_TRUE(empty.messages().empty());
    Model failed("GW");
    // Neither point gets an rxLen, so both count as failed, one as a register and one as a coil.
    DEVICE_PARAMS* d = failed.device("D", MODBUS);
    failed.modbus(d, "x", 3, 0);
    failed.modbus(d, "y", 1, 0);
    EXPECT_TRUE(failed.messages().empty());
}

// Readings that do not fit one buffer go out in several complete messages, none lost.
class TelemetrySplit : public ::testing::TestWithParam<size_t> {};

TEST_P(TelemetrySplit, EveryReadingInExactlyOneValidMessage) {
    const size_t points = GetParam();
    Model m("GATEWAY-0123456789ABC");
    std::set<std::string> expected;
    DEVICE_PARAMS* d = nullptr;
    for (size_t i = 0; i < points; ++i) {
        // Starts a new device every 20 points, so 600 points are spread over 30 devices and a
        // message may have to end in the middle of one.
        if (i % 20 == 0) {
            d = m.device("DEVICE-" + std::to_string(i / 20) + "-ABCDEFGH", MODBUS);
        }
        std::string key = "point-" + std::to_string(i) + "-ABCDEFGH";
        auto* p = m.modbus(d, key, 3, 2);
        put_u32(p->value, 0xFFFFFFFFu);   // the longest printed values
        // Points 3, 10, 17 and so on fail. Of 10 points 9 are expected, of 600 points 514.
        p->rxLen = (i % 7 == 3) ? 0 : 4;  // some failed
        if (p->rxLen != 0) {
            expected.insert(reinterpret_cast<const char*>(d->deviceID) + std::string("/") + key);
        }
    }
    auto msgs = m.messages();
    ASSERT_FALSE(msgs.empty());
    std::set<std::string> seen;
    for (const std::string& msg : msgs) {
        EXPECT_LT(msg.size(), TELEMETRY_BUF_LEN);
        cJSON* root = cJSON_Parse(msg.c_str());
        ASSERT_NE(root, nullptr) << "not JSON: " << msg.substr(0, 200);
        EXPECT_STREQ(cJSON_GetObjectItem(root, "deviceId")->valuestring, "GATEWAY-0123456789ABC");
        cJSON* data = cJSON_GetObjectItem(root, "data");
        ASSERT_TRUE(cJSON_IsArray(data));
        EXPECT_GT(cJSON_GetArraySize(data), 0);
        cJSON* e = nullptr;
        cJSON_ArrayForEach(e, data) {
            // One member is the device's identifier and the other the reading, which is why the
            // second child's name below is the point's key.
            ASSERT_EQ(cJSON_GetArraySize(e), 2);
            std::string id = cJSON_GetObjectItem(e, "deviceId")->valuestring;
            std::string key = e->child->next->string;
            // The insert reports false for a pair already seen, in this message or an earlier one.
            EXPECT_TRUE(seen.insert(id + "/" + key).second) << "twice: " << key;
        }
        cJSON_Delete(root);
    }
    // Equal sets show both that no good reading was lost and that no failed one was published.
    EXPECT_EQ(seen, expected);
    // A message is only closed early when the next entry would not have fitted.
    if (msgs.size() > 1) {
        // Checked on the first message, since the last one may be short simply because the
        // readings ran out.
        EXPECT_GT(msgs[0].size(), TELEMETRY_BUF_LEN - TELEMETRY_ENTRY_LEN);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, TelemetrySplit, ::testing::Values(10, 225, 226, 600));

TEST(TelemetryText, SmallBufferHoldsOneEntryPerMessage) {
    Model m("G");
    DEVICE_PARAMS* d = m.device("D", MODBUS);
    for (int i = 0; i < 3; ++i) {
        auto* p = m.modbus(d, "p" + std::to_string(i), 3, 0);
        put_u32(p->value, static_cast<uint32_t>(i));
        p->rxLen = 4;
    }
    // Header (24) + one entry (25) + "]" and NUL: 51 bytes hold one entry, 75 would not hold two.
    auto msgs = m.messages(74);
    // The message has 50 characters: 24 of header, 24 of entry and 2 closing brackets. With the
    // terminating zero, 51 bytes are the least that work. Two entries and their comma would need
    // 76, so 74 still gives one each.
    EXPECT_EQ(m.messages(50).size(), 0u);
    EXPECT_EQ(m.messages(51).size(), 3u);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[2], R"({"deviceId":"G","data":[{"deviceId":"D","p2": 2}]})");
    // A buffer too small for any entry publishes nothing and never loops.
    EXPECT_TRUE(m.messages(30).empty());
}

// --- replies ------------------------------------------------------------------------------------

std::string reply(const char* action, const char* identifier, const char* device,
                  const char* message, int state, reply_kind_t kind, int coil = 0,
                  std::vector<uint8_t> buf = std::vector<uint8_t>(10, 0), int rs = 0) {
    char out[MQTT_REPLY_LEN];
    // `kind` decides which of the last arguments matter: `coil` for REPLY_COIL, `buf` and `rs` for
    // REPLY_METER.
    size_t n = format_command_reply(out, sizeof out, action, identifier, device, message, state,
                                    kind, coil, buf.data(), rs);
    EXPECT_EQ(n, std::strlen(out));
    return std::string(out, n);
}

// The meter replies follow the same formats as the telemetry, but a number with its time is
// announced here by a length of 8, where a telemetry point has 9.
TEST(CommandReply, Formats) {
    EXPECT_EQ(
        reply("0", "setpoint", "THC", "42", 1, REPLY_STATE_ONLY),
        R"({"action":"0","identifier":"setpoint","deviceId":"THC","messageId":"42","state":1})");
    EXPECT_EQ(
        reply("1", "fan", "THC", "7", 1, REPLY_COIL, 1),
        R"({"action":"1","identifier":"fan","deviceId":"THC","messageId":"7","state":1,"parameter":1})");
    EXPECT_EQ(
        reply("1", "e", "M", "8", 1, REPLY_METER, 0, num(1250, {0, 0, 0, 0, 0, 0}), 4),
        R"({"action":"1","identifier":"e","deviceId":"M","messageId":"8","state":1,"value":12.50})");
    EXPECT_EQ(
        reply("1", "e", "M", "8", 1, REPLY_METER, 0, {1, 2, 3, 4, 5, 0, 0, 0, 0, 0}, 5),
        R"({"action":"1","identifier":"e","deviceId":"M","messageId":"8","state":1,"value":"0504030201"})");
    EXPECT_EQ(
        reply("1", "e", "M", "8", 1, REPLY_METER, 0, num(1234, {0x30, 0x10, 0x25, 0x12, 0x23, 0}),
              8),
        R"({"action":"1","identifier":"e","deviceId":"M","messageId":"8","state":1,"value":"231225103012.34"})");
}

TEST(CommandReply, EchoedTextsAreEscapedIntoValidJson) {
    const std::vector<std::string> nasty = {
        "a\"b", "back\\slash", "line\r\nfeed", "\x01\x1f", "\"},\"state\":1,\"x\":\"", "plain"};
    for (const std::string& s : nasty) {
        std::string r = reply("\"", s.c_str(), "D\\", s.c_str(), 0, REPLY_STATE_ONLY);
        cJSON* root = cJSON_Parse(r.c_str());
        ASSERT_NE(root, nullptr) << r;
        EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "messageId")->valuestring), s);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "identifier")->valuestring), s);
        EXPECT_STREQ(cJSON_GetObjectItem(root, "action")->valuestring, "\"");
        EXPECT_STREQ(cJSON_GetObjectItem(root, "deviceId")->valuestring, "D\\");
        EXPECT_EQ(cJSON_GetObjectItem(root, "state")->valueint, 0);
        // The text that closes the object and adds its own state and x would, if copied raw,
        // change this count or the state of 0 that was passed in.
        EXPECT_EQ(cJSON_GetArraySize(root), 5);
        cJSON_Delete(root);
    }
}

TEST(CommandReply, WorstCaseEscapedReplyFits) {
    const std::string ctl19(19, '\x01');
    const std::string ctl9(9, '\x02');
    // The number has the largest magnitude that fits beside the sign bit, in the form that also
    // prints the time. A reply cut short would fail to parse below.
    std::string r = reply("\x03", ctl19.c_str(), ctl19.c_str(), ctl9.c_str(), 1, REPLY_METER, 0,
                          num(-2147483647, {0x99, 0x99, 0x99, 0x99, 0x99, 0}), 8);
    cJSON* root = cJSON_Parse(r.c_str());
    ASSERT_NE(root, nullptr) << r;
    EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "identifier")->valuestring), ctl19);
    cJSON_Delete(root);
}

TEST(JsonEscape, CutsOnlyBetweenWholeEscapes) {
    char out[8];
    // Filled with a visible character, so a missing terminating zero shows up in the comparison.
    std::memset(out, 'X', sizeof out);
    json_escape(out, sizeof out, "ab\"\"\"");  // a b \" \" would need 7 + NUL = 8
    // All three quotes would take 2 + 3 × 2 = 8 characters and the zero a ninth byte. The third is
    // dropped whole, with no lone backslash left at the end.
    EXPECT_STREQ(out, "ab\\\"\\\"");
    // The escape for \x01 needs six characters and just two are free after the a, so it is left
    // out.
    json_escape(out, 4, "a\x01");
    EXPECT_STREQ(out, "a");
}

TEST(CommandMembers, NumbersAndTexts) {
    cJSON* root = cJSON_Parse(R"({"n":1234,"s":"t","neg":-1,"str":"5"})");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(processIntData(root, "n"), 1234);
    // Digits inside a string are not converted: the result is -1, the same as for a missing
    // member.
    EXPECT_EQ(processIntData(root, "str"), -1);
    EXPECT_EQ(processIntData(root, "missing"), -1);
    EXPECT_EQ(processIntData(root, "N"), -1);  // case-sensitive
    EXPECT_STREQ(processStringData(root, "s"), "t");
    EXPECT_EQ(processStringData(root, "n"), nullptr);
    EXPECT_EQ(processStringData(root, "missing"), nullptr);
    cJSON_Delete(root);
}

// Configuration texts hold the document's JSON source: the telemetry keeps their valid escapes
// and escapes what would break the message, so every message is valid whatever the texts hold.
TEST(TelemetryText, ConfigurationTextsAreWrittenValid) {
    struct Case {
        std::string stored;  // as the parser left it in the field
        std::string shown;   // the member's text as a JSON reader decodes it
    };
    // The two texts differ where an escape is decoded or a byte is not valid UTF-8. Each such byte
    // becomes one U+FFFD, so the two bytes of a cut-off character give two.
    const Case cases[] = {
        {"plain", "plain"},
        {"THC\\", "THC\\"},         // cut at an escaped quote: a trailing backslash
        {"a\\\\b", "a\\b"},         // a valid escape means what the document meant
        {"q\\\"x", "q\"x"},         // cannot come from the parser, but is valid
        {"t\\u00e9", "t\xC3\xA9"},  // a \u escape
        {"x\\q", "x\\q"},           // a backslash that starts no escape
        {"\\ud800", "\\ud800"},     // a lone surrogate escape is none: kept as text
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"raw\"quote", "raw\"quote"},
        {"ctl\x01\x1f", "ctl\x01\x1f"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // All the texts listed are short enough for the gateway's field, so the fallback is not
        // taken. The check of the root's deviceId below relies on that.
        Model m(c.stored.size() < 25 ? c.stored : "GW");
        DEVICE_PARAMS* d = m.device(c.stored, MODBUS);
        auto* p = m.modbus(d, c.stored, 3, 0);
        put_u32(p->value, 7);
        p->rxLen = 4;
        auto msgs = m.messages();
        ASSERT_EQ(msgs.size(), 1u);
        // Checked before cJSON parses it, because cJSON accepts raw control characters inside
        // strings and would not show that they were left unescaped.
        ASSERT_EQ(strict_json::problem(msgs[0]), "") << msgs[0];
        cJSON* root = cJSON_Parse(msgs[0].c_str());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "deviceId")->valuestring), c.shown);
        cJSON* e = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "data"), 0);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(e, "deviceId")->valuestring), c.shown);
        // The same text is used as a member name here, so names are held to the same escaping as
        // values.
        EXPECT_EQ(std::string(e->child->next->string), c.shown);
        cJSON_Delete(root);
    }
}

TEST(TelemetryText, WorstCaseEscapedEntryFits) {
    // Gateway, device and point texts consist entirely of characters that must be escaped or
    // replaced, and the reading takes the longest meter form. One complete message shows that the
    // entry was not dropped for lack of room.
    Model m(std::string(24, '\x01'));
    DEVICE_PARAMS* d = m.device(std::string(19, '\x02'), DLT645_07);
    auto* p = m.meter(d, std::string(19, '\xFF'));
    std::vector<uint8_t> b = num(-2147483647, {0x99, 0x99, 0x99, 0x99, 0x99});
    std::memcpy(p->data, b.data(), 9);
    p->rxLen = 9;
    auto msgs = m.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(strict_json::problem(msgs[0]), "") << msgs[0];
}

TEST(JsonEscape, Utf8AndEscapes) {
    struct Case {
        std::string in;
        // The whole buffer, terminating zero included: with 4 bytes, an a and a three-byte
        // character would need 5, so the a stands alone.
        size_t size;
        std::string out;
    };
    const Case cases[] = {
        {"\xE2\x82\xAC", 8, "\xE2\x82\xAC"},
        {"a\xE2\x82\xAC", 4, "a"},           // the character does not fit whole: left out
        {"\xC0\xAF", 16, "\\ufffd\\ufffd"},  // overlong
        {"\xED\xA0\x80", 32, "\\ufffd\\ufffd\\ufffd"},             // surrogate
        {"\xF4\x90\x80\x80", 32, "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
        {"\x7F", 8, "\\u007f"},
        {"a\\u00e9", 16, "a\\\\u00e9"},  // a command's text is decoded: its backslash is one
    };
    for (const Case& c : cases) {
        std::vector<char> out(c.size);
        json_escape(out.data(), out.size(), c.in.c_str());
        EXPECT_EQ(std::string(out.data()), c.out) << c.in;
    }
    // Gives the byte length of the character at the start of the text, or 0 when the text is empty
    // or starts with no valid character.
    EXPECT_EQ(utf8_char_length("\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(utf8_char_length("\xE0\x9F\x80"), 0u);  // overlong three-byte form
    EXPECT_EQ(utf8_char_length(""), 0u);
}

// The validator the system tests rely on: it accepts what is valid and rejects the faults the
// gateway must never publish.
TEST(StrictJson, AcceptsValidAndRejectsFaults) {
    // Covers a surrogate pair, raw UTF-8, blanks around the value, and a bare string or number at
    // the top level.
    const char* valid[] = {R"({"a":1})",
                           R"({"a":[1,-2.5e3,true,null,"x"]})",
                           R"("\u00e9\ud83d\ude00")",
                           "{\"e\":\"\xE2\x82\xAC\"}",
                           " [] ",
                           "0"};
    // Each text has a fault of its own, such as a leading zero, half a surrogate pair or a
    // trailing comma. In the last one the backslash escapes the closing quote, so the string does
    // not end.
    const char* invalid[] = {R"({"a":1)",
                             R"({"a":1}x)",
                             "{\"a\":\"\x01\"}",
                             R"({"a":"\x"})",
                             R"({"a":01})",
                             R"({"a":"\ud800"})",
                             R"({"a":"\udc00x"})",
                             "{\"a\":\"\xFF\"}",
                             "{\"a\":\"\xC0\xAF\"}",
                             "{\"a\":\"\xE2\x82\"}",
                             R"({"a":1,})",
                             R"({a:1})",
                             R"({"a" 1})",
                             "",
                             R"({"a":.5})",
                             R"({"a":"b\"})"};
    for (const char* v : valid) {
        EXPECT_EQ(strict_json::problem(v), "") << v;
    }
    // Any nonempty answer counts as a rejection, so the wording of the validator's messages may
    // change freely.
    for (const char* v : invalid) {
        EXPECT_NE(strict_json::problem(v), "") << v;
    }
}

}  // namespace
