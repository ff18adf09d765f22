// The configuration model and the document parser, called directly in the linked host image.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "device_message.h"
#include "heap.h"

using namespace config_test;

namespace {

// The parser writes its results to global variables and takes its nodes from the firmware heap, so
// tests would see each other's models without a common reset. Clearing both before and after each
// test keeps the order of the tests irrelevant.
class ConfigParser : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // Zeroing the parameters first drops the head of the device list before the heap that holds
    // its nodes is reset. Tests that loop over cases call this again for each case, since SetUp()
    // runs only once per test.
    static void reset() {
        std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
        protocol = 0;
        gw_fw_heap_reset();
    }

    // Parses a copy of `doc` (NUL-terminated, nothing behind it) and returns the text afterwards.
    static std::string parse(const std::string& doc) {
        // The parser changes its text in place, so it gets a writable copy. The returned string
        // leaves out the added terminator and has the same length as `doc`, which lets callers
        // compare the two position by position.
        std::vector<char> buffer(doc.begin(), doc.end());
        buffer.push_back('\0');
        addGatewayParams(buffer.data());
        return std::string(buffer.data(), doc.size());
    }
};

// One Modbus device with two read points and a write command, then one meter with a single point.
// The adjacent raw literals join into one compact text with seven closing braces, the last of
// which closes the whole document.
const char kTwoDevices[] =
    R"({"commandTopic":"dtu/cmd/GW01","messageTopic":"dtu/data/GW01","deviceId":"GW01",)"
    R"("host":"192.168.1.10","port":1883,"pollTime":500,"baudrate":9600,"checkBit":2,)"
    R"("dataBit":8,"stopBit":1,"inboundTime":60000,"deviceList":[)"
    R"({"deviceId":"PLC1","protocol":3,"bigLittleFormat":2,"dataType":4,"sensorData":[)"
    R"({"identifier":"temp","precise":1,"rFunctionCode":3,"slaveAddress":1,)"
    R"("registerAddress":100,"registerByteNum":2},)"
    R"({"identifier":"count","precise":0,"rFunctionCode":3,"slaveAddress":1,)"
    R"("registerAddress":200,"registerByteNum":4}],)"
    R"("commandData":[{"identifier":"relay","registerByteNum":2,"wFunctionCode":5,)"
    R"("slaveAddress":1,"registerAddress":7}]},)"
    R"({"deviceId":"M1","protocol":1,"sensorData":[{"identifier645":33620224,)"
    R"("identifier":"ua","deviceID645":"000012345678"}]}]})";

// Binary mode keeps line endings as they are in the file. A file that cannot be opened gives an
// empty string, so the caller has to check the size.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ConfigParser, BeforeAnyParseTheModelIsEmpty) {
    EXPECT_EQ(get_gateway_config_params(), &gateway_config_params);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&gateway_config_params);
    // The count equals the size only if every byte of the structure is zero, padding included.
    // That covers fields the test does not name.
    EXPECT_EQ(std::count(bytes, bytes + sizeof(GATEWAY_PARAMS), 0), long(sizeof(GATEWAY_PARAMS)));
    EXPECT_EQ(gateway_config_params.device_params, nullptr);
    EXPECT_EQ(protocol, 0);
    EXPECT_EQ(DLT645_07, 1);
    EXPECT_EQ(DLT645_97, 2);
    EXPECT_EQ(MODBUS, 3);
}

TEST_F(ConfigParser, TwoDeviceDocumentGivesTheModelInDocumentOrder) {
    std::string after = parse(kTwoDevices);
    const GATEWAY_PARAMS& g = gateway_config_params;
    EXPECT_EQ(text(g.commandTopic), "dtu/cmd/GW01");
    EXPECT_EQ(text(g.messageTopic), "dtu/data/GW01");
    EXPECT_EQ(text(g.deviceId), "GW01");
    EXPECT_EQ(text(g.host), "192.168.1.10");
    EXPECT_EQ(g.port, 1883);
    EXPECT_EQ(g.pollTime, 500u);
    EXPECT_EQ(g.inboundTime, 60000u);
    EXPECT_EQ(g.baudrate, 9600u);
    EXPECT_EQ(g.checkBit, 2);
    EXPECT_EQ(g.dataBits, 8);
    EXPECT_EQ(g.stopBit, 1);
    // The document has no members for these three fields, so they must still hold the zeros that
    // reset() wrote.
    EXPECT_EQ(text(g.gatewayId), "");
    EXPECT_EQ(g.data_valid_flag, 0);
    EXPECT_EQ(g.state, 0);

    // The meter line shows format 0 and type 0 because its object carries neither member. Its
    // address text "000012345678" is packed two digits to a byte, and the identifier is printed in
    // decimal.
    std::vector<std::string> expected = {
        "device PLC1 protocol 3 format 2 type 4 alive 0 params 1",
        " read temp slave 1 fc 3 reg 100 bytes 2 decimals 1 reserved 0 rx 0 value 00 00 00 00",
        " read count slave 1 fc 3 reg 200 bytes 4 decimals 0 reserved 0 rx 0 value 00 00 00 00",
        " write relay slave 1 fc 5 reg 7 bytes 2 reserved 0",
        "device M1 protocol 1 format 0 type 0 alive 0 params 1",
        " meter ua address 00 00 12 34 56 78 di 33620224 rx 0 data 00 00 00 00 00 00 00 00 00",
    };
    EXPECT_EQ(flatten(), expected);
    // The parser leaves the receiver selector alone; the acquisition sets it.
    EXPECT_EQ(protocol, 0);
}

TEST_F(ConfigParser, EveryConsumedBraceBecomesAAndNothingElseChanges) {
    const std::string doc = kTwoDevices;
    std::string after = parse(doc);
    ASSERT_EQ(after.size(), doc.size());
    // The last brace in the text belongs to the outer object and is the one brace the parser must
    // leave. The size check above has to come first, because the loop indexes both strings with
    // the same i.
    const size_t outer = doc.rfind('}');
    size_t braces = 0;
    for (size_t i = 0; i < doc.size(); ++i) {
        if (doc[i] == '}' && i != outer) {
            ++braces;
            EXPECT_EQ(after[i], 'A') << "brace at " << i;
        } else {
            EXPECT_EQ(after[i], doc[i]) << "at " << i;
        }
    }
    EXPECT_EQ(braces, 6u);  // two devices, two read points, one write command, one meter point
    EXPECT_EQ(after[outer], '}');
}

TEST_F(ConfigParser, MeterAddressIsTwelveHexDigitsOrNothing) {
    struct Case {
        const char* value;
        const char* bytes;
    };
    // Two digits make one byte, in text order and in either letter case. The bad values give six
    // zero bytes, not a partly converted address. Several of them are exactly twelve characters
    // long, such as "0x0012345678" and "-00012345678", so a length check alone would let them
    // through, and a conversion that accepts prefixes or signs would misread them.
    const Case cases[] = {
        {"000012345678", "00 00 12 34 56 78"},  {"0000ABcdEF01", "00 00 AB CD EF 01"},
        {"FFFFFFFFFFFF", "FF FF FF FF FF FF"},  {"00001234567", "00 00 00 00 00 00"},
        {"0000123456789", "00 00 00 00 00 00"}, {"00001234567G", "00 00 00 00 00 00"},
        {"0000 1234567", "00 00 00 00 00 00"},  {"", "00 00 00 00 00 00"},
        {"0x0012345678", "00 00 00 00 00 00"},  {"-00012345678", "00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        reset();
        parse(gateway_doc({meter_device("M", DLT645_97, {meter_point(46609, "ua", c.value)})}));
        auto devs = devices();
        ASSERT_EQ(devs.size(), 1u);
        auto points = meter_points(devs[0]);
        // A bad address does not remove the point: the node is still in the list with its
        // identifier and keyword set.
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(hex(points[0]->deviceID645, 6), c.bytes);
        EXPECT_EQ(points[0]->Identification, 46609u);
        EXPECT_EQ(text(points[0]->keyword), "ua");
    }
}

TEST_F(ConfigParser, MeterIdentifierIsADecimalNumber) {
    struct Case {
        const char* raw;
        uint32_t identifier;
    };
    // 33620224 is 2 * 16777216 + 65536 + 256, that is 0x02010100. A quoted number gives 0, because
    // the conversion meets the quote before any digit. 4294967295 lies above the signed 32-bit
    // limit and is held at 0x7FFFFFFF.
    const Case cases[] = {
        {"33620224", 0x02010100u},   {"0", 0u},         {"65536", 0x00010000u},
        {"46609", 0xB611u},          {"\"46609\"", 0u}, {"2147483647", 0x7FFFFFFFu},
        {"4294967295", 0x7FFFFFFFu},  // saturates as strtol on the chip does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        reset();
        // The point is built by hand because meter_point() takes a number and could not produce
        // the quoted value.
        std::string point = object({{"identifier645", c.raw},
                                    {"identifier", "\"e\""},
                                    {"deviceID645", "\"000000000001\""}});
        parse(gateway_doc({meter_device("M", DLT645_07, {point})}));
        auto devs = devices();
        ASSERT_EQ(devs.size(), 1u);
        auto points = meter_points(devs[0]);
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(points[0]->Identification, c.identifier);
        // Shifting from the high end puts the most significant byte first, independent of the
        // host's byte order. For 0x02010100 that gives 02 01 01 00.
        const uint8_t di[4] = {
            uint8_t(points[0]->Identification >> 24), uint8_t(points[0]->Identification >> 16),
            uint8_t(points[0]->Identification >> 8), uint8_t(points[0]->Identification)};
        if (c.identifier == 0x02010100u) {
            EXPECT_EQ(hex(di, 4), "02 01 01 00");
        }
    }
}

TEST_F(ConfigParser, IntegerMembersKeepTheirLowOrderBits) {
    // Each row sets exactly one of the three member pointers, which selects the field and its
    // width. The other two are null.
    struct Case {
        const char* member;
        const char* raw;
        uint32_t GATEWAY_PARAMS::*wide;
        uint16_t GATEWAY_PARAMS::*port;
        uint8_t GATEWAY_PARAMS::*narrow;
        uint32_t expected;
    };
    // The text is first converted to a signed 32-bit value and then cut to the field's width. For
    // the 16-bit port, 70000 leaves 70000 - 65536 = 4464 and -1 leaves 65535. 99999999999 is first
    // held at 0x7FFFFFFF, whose low 16 bits are again 65535. For the 8-bit checkBit, 257 leaves 1.
    const Case cases[] = {
        {"port", "1883", nullptr, &GATEWAY_PARAMS::port, nullptr, 1883},
        {"port", "\"1883\"", nullptr, &GATEWAY_PARAMS::port, nullptr, 0},
        {"port", "70000", nullptr, &GATEWAY_PARAMS::port, nullptr, 4464},
        {"port", "-1", nullptr, &GATEWAY_PARAMS::port, nullptr, 65535},
        {"port", "99999999999", nullptr, &GATEWAY_PARAMS::port, nullptr, 65535},
        {"port", " 8883", nullptr, &GATEWAY_PARAMS::port, nullptr, 8883},
        {"port", "", nullptr, &GATEWAY_PARAMS::port, nullptr, 0},  // member missing
        {"inboundTime", "60000", &GATEWAY_PARAMS::inboundTime, nullptr, nullptr, 60000},
        {"inboundTime", "4000000000", &GATEWAY_PARAMS::inboundTime, nullptr, nullptr, INT_MAX},
        {"pollTime", "250", &GATEWAY_PARAMS::pollTime, nullptr, nullptr, 250},
        {"baudrate", "115200", &GATEWAY_PARAMS::baudrate, nullptr, nullptr, 115200},
        {"baudrate", "abc", &GATEWAY_PARAMS::baudrate, nullptr, nullptr, 0},
        {"dataBit", "9", nullptr, nullptr, &GATEWAY_PARAMS::dataBits, 9},
        {"stopBit", "2", nullptr, nullptr, &GATEWAY_PARAMS::stopBit, 2},
        {"checkBit", "257", nullptr, nullptr, &GATEWAY_PARAMS::checkBit, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + "=" + c.raw);
        reset();
        // An empty raw value makes gateway_doc() drop the member, which is how the row for the
        // missing port works.
        parse(gateway_doc({}, c.member, c.raw));
        const GATEWAY_PARAMS& g = gateway_config_params;
        // The null pointers are tested in turn, and `narrow` is used when the other two are unset.
        // A row that set none would dereference a null member pointer.
        uint32_t got = c.wide ? g.*c.wide : c.port ? g.*c.port : g.*c.narrow;
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ConfigParser, ParseIntFieldReadsAsStrtolWithThirtyTwoBitLimits) {
    struct Case {
        const char* data;
        int expected;
    };
    // The limits are those of a 32-bit long, so 2147483648 must give INT_MAX even on a host whose
    // long has 64 bits. A sign has to touch its digits, so "- 1" gives 0. Leading zeros do not
    // mean octal: 0012 is 12. When a key occurs twice, the first one counts.
    const Case cases[] = {
        {"\"k\":42", 42},
        {"\"k\":+42,", 42},
        {"\"k\":-42}", -42},
        {"\"k\":\t\n 7", 7},
        {"\"k\":", 0},
        {"\"k\":x1", 0},
        {"\"k\":- 1", 0},
        {"\"k\":2147483647", INT_MAX},
        {"\"k\":2147483648", INT_MAX},
        {"\"k\":-2147483648", INT_MIN},
        {"\"k\":-99999999999999999999999", INT_MIN},
        {"\"j\":5", 0},
        {"\"k\":1,\"k\":2", 1},
        {"x\"k\":0012", 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseIntField(c.data, "\"k\":"), c.expected) << c.data;
    }
}

TEST_F(ConfigParser, ParseStringFieldCopiesOnlyWhatFits) {
    struct Case {
        const char* data;
        size_t size;
        const char* expected;  // the value after the call; it starts as "old"
    };
    // The size includes the terminator: in 8 bytes "abcdefg" needs 7 + 1 and fits, while
    // "abcdefgh" needs 9 and is refused. A refused, empty or missing value leaves the destination
    // untouched, so a caller sees whatever was there before the call.
    const Case cases[] = {
        {"\"k\":\"abc\",", 8, "abc"},
        {"\"k\":\"abcdefg\"", 8, "abcdefg"},  // seven characters and the terminator fit
        {"\"k\":\"abcdefgh\"", 8, "old"},     // too long: rejected
        {"\"k\":\"\"", 8, "old"},             // empty: left as it was
        {"\"k\":\"abc", 8, "old"},            // no closing quote before the end of the text
        {"\"j\":\"abc\"", 8, "old"},          // key missing
        {"\"k\":\"a}b\"", 8, "a}b"},          // no interpretation of the text
        {"\"k\":\"a\\\"b\"", 8, "a\\"},       // no escapes: the first quote ends it
        {"\"k\":\"x\"", 0, "old"},
    };
    for (const Case& c : cases) {
        char value[16] = "old";
        // The marker lies beyond the largest size passed, 8, so it changes if the copy runs that
        // far past its limit. The key pattern in the call ends with the opening quote, so the
        // value starts right behind the match.
        value[12] = '#';
        parseStringField(c.data, "\"k\":\"", value, c.size);
        EXPECT_STREQ(value, c.expected) << c.data;
        EXPECT_EQ(value[12], '#') << "wrote past the field";
    }
}

// Texts longer than their fields are rejected whole: cutting a broker host or an identifier
// would quietly make it another one.
TEST_F(ConfigParser, TextsLongerThanTheirFieldAreRejected) {
    struct Case {
        const char* member;
        size_t field;  // bytes, terminator included
        // The lambdas capture nothing and so convert to plain function pointers. They read the
        // global model when called, after each parse.
        std::string (*get)();
    };
    const Case cases[] = {
        {"host", 20, [] { return text(gateway_config_params.host); }},
        {"commandTopic", 50, [] { return text(gateway_config_params.commandTopic); }},
        {"messageTopic", 50, [] { return text(gateway_config_params.messageTopic); }},
        {"deviceId", 25, [] { return text(gateway_config_params.deviceId); }},
    };
    for (const Case& c : cases) {
        // One below the field size is the longest text that still leaves room for the terminator.
        // For host, with 20 bytes, 19 characters are kept while 20 and 50 are refused. The field
        // was zeroed by reset(), so an empty result shows that no part of the text was stored.
        for (size_t length : {c.field - 1, c.field, c.field + 30}) {
            SCOPED_TRACE(std::string(c.member) + " of " + std::to_string(length));
            reset();
            std::string value(length, 'h');
            parse(gateway_doc({}, c.member, json_text(value)));
            EXPECT_EQ(c.get(), length < c.field ? value : "");
        }
    }
    // The same rule for the 20-byte identifiers inside devices and points. With 20 characters the
    // text is refused, yet the device and its nodes are still created, which the list sizes check.
    // Those are ASSERTs because the next line indexes the list.
    for (size_t length : {19u, 20u}) {
        SCOPED_TRACE("device and point identifiers of " + std::to_string(length));
        reset();
        std::string id(length, 'd');
        parse(gateway_doc(
            {modbus_device(id, {modbus_point(id, 0, 3, 1, 0, 2)}, {write_command(id, 2, 6, 1, 0)}),
             meter_device(id, DLT645_07, {meter_point(0, id, "000000000001")})}));
        const std::string want = length < 20 ? id : "";
        auto devs = devices();
        ASSERT_EQ(devs.size(), 2u);
        EXPECT_EQ(text(devs[0]->deviceID), want);
        ASSERT_EQ(modbus_points(devs[0]).size(), 1u);
        EXPECT_EQ(text(modbus_points(devs[0])[0]->keyword), want);
        ASSERT_EQ(write_commands(devs[0]).size(), 1u);
        EXPECT_EQ(text(write_commands(devs[0])[0]->keyword), want);
        EXPECT_EQ(text(devs[1]->deviceID), want);
        ASSERT_EQ(meter_points(devs[1]).size(), 1u);
        EXPECT_EQ(text(meter_points(devs[1])[0]->keyword), want);
    }
}

// These four texts are written into modem command lines; a line break or a line-editing
// character in them would end or change the command.
TEST_F(ConfigParser, CommandLineTextsWithControlCharactersAreRejected) {
    struct Case {
        const char* member;
        std::string (*get)();
    };
    const Case members[] = {
        {"host", [] { return text(gateway_config_params.host); }},
        {"commandTopic", [] { return text(gateway_config_params.commandTopic); }},
        {"messageTopic", [] { return text(gateway_config_params.messageTopic); }},
        {"deviceId", [] { return text(gateway_config_params.deviceId); }},
    };
    const std::string values[] = {"a\r\nAT+QPOWD", "a\rb", "a\nb", "ab\b", "a\tb", "\x1b", "a\x7f"};
    // A single control character anywhere empties the whole field; the rest of the text is not
    // kept. The values cover line breaks, backspace, tab, escape and delete.
    for (const Case& m : members) {
        for (const std::string& v : values) {
            // The value is shown as hex because its control characters would garble the test
            // output.
            SCOPED_TRACE(std::string(m.member) + " " +
                         hex(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
            reset();
            parse(gateway_doc({}, m.member, json_text(v)));
            EXPECT_EQ(m.get(), "");
        }
        // The counter-check: digits, dots, dashes, slashes and spaces are accepted, so the filter
        // does not refuse ordinary hosts and topics.
        reset();
        parse(gateway_doc({}, m.member, json_text("ok-1.2/x y")));
        EXPECT_EQ(m.get(), "ok-1.2/x y") << m.member;
    }
    // A double quote cannot get in: it ends the value.
    reset();
    // The raw value is "a",AT" with three quotes. The second one ends the string, so only the a is
    // stored and the remaining text is ignored.
    parse(gateway_doc({}, "host", R"("a",AT")"));
    EXPECT_EQ(text(gateway_config_params.host), "a");
}

TEST_F(ConfigParser, DocumentsWithoutDevicesKeepTheGatewayMembers) {
    const std::string cases[] = {
        object({{"host", json_text("h")}, {"port", "1"}}),  // no "deviceList"
        gateway_doc({}),                                    // "deviceList":[]
        object({{"host", json_text("h")}, {"port", "1"}, {"deviceList", "[ ]"}}),
    };
    for (const std::string& doc : cases) {
        SCOPED_TRACE(doc);
        reset();
        std::string after = parse(doc);
        EXPECT_EQ(gateway_config_params.device_params, nullptr);
        // Only the document from gateway_doc() contains 1883; the other two set the port to 1. The
        // check shows that the gateway members are read even when no device follows.
        EXPECT_EQ(gateway_config_params.port, doc.find("1883") != std::string::npos ? 1883 : 1);
        EXPECT_EQ(after, doc);  // nothing consumed, the outer brace included
        EXPECT_EQ(gw_fw_heap_used(), 0u);
    }
}

TEST_F(ConfigParser, EmptyListsLeaveTheDeviceAndTheNextOneIntact) {
    // An empty list is followed by a device that has entries, so a parser that ran on past "]"
    // would give B's point to A or D's command to C. The expected lines also show that a device
    // with two empty lists still gets its params block.
    std::string doc = gateway_doc({modbus_device("A", {}, {}),
                                   modbus_device("B", {modbus_point("p", 0, 3, 5, 9, 2)}, {}),
                                   meter_device("C", DLT645_07, {}),
                                   modbus_device("D", {}, {write_command("w", 2, 6, 7, 8)})});
    std::string after = parse(doc);
    std::vector<std::string> expected = {
        "device A protocol 3 format 1 type 1 alive 0 params 1",
        "device B protocol 3 format 1 type 1 alive 0 params 1",
        " read p slave 5 fc 3 reg 9 bytes 2 decimals 0 reserved 0 rx 0 value 00 00 00 00",
        "device C protocol 1 format 0 type 0 alive 0 params 1",
        "device D protocol 3 format 1 type 1 alive 0 params 1",
        " write w slave 7 fc 6 reg 8 bytes 2 reserved 0",
    };
    EXPECT_EQ(flatten(), expected);
    EXPECT_EQ(after.back(), '}');
}

TEST_F(ConfigParser, UnknownProtocolGivesADeviceWithEmptyLists) {
    // Protocol 7 matches none of the three known codes. The device is kept with its number, but
    // its point creates no node.
    std::string odd = object({{"deviceId", json_text("X")},
                              {"protocol", "7"},
                              {"sensorData", array({modbus_point("p", 0, 3, 1, 1, 2)})}});
    std::string doc = gateway_doc(
        {odd, meter_device("M", DLT645_97, {meter_point(46625, "ia", "000000000042")})});
    std::string after = parse(doc);
    std::vector<std::string> expected = {
        "device X protocol 7 format 0 type 0 alive 0 params 1",
        "device M protocol 2 format 0 type 0 alive 0 params 1",
        " meter ia address 00 00 00 00 00 42 di 46625 rx 0 data 00 00 00 00 00 00 00 00 00",
    };
    EXPECT_EQ(flatten(), expected);
    // The point of X has to be consumed although it is not stored, or the search for the next
    // object would stop inside X. Subtracting the count for the original text leaves out any
    // letter A that the document itself contains.
    EXPECT_EQ(std::count(after.begin(), after.end(), 'A') - std::count(doc.begin(), doc.end(), 'A'),
              4);  // X's point and X, M's point and M
}

TEST_F(ConfigParser, MeterDeviceReadsNoModbusMembersEvenWhenALaterDeviceHasThem) {
    // The second device carries format 2 and type 9. A forward search for those keys from the
    // meter object would find them, so the zeros below prove that the parser does not look for
    // Modbus members in a meter device.
    parse(gateway_doc({meter_device("M", DLT645_07, {meter_point(0, "e", "000000000001")}),
                       modbus_device("P", {modbus_point("p", 0, 3, 1, 1, 2)}, {}, 2, 9)}));
    auto devs = devices();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0]->MDBbigLittleFormat, 0);
    EXPECT_EQ(devs[0]->MDBdataType, 0);
    EXPECT_EQ(devs[0]->params->node_read_modbus_command, nullptr);
    EXPECT_EQ(devs[0]->params->node_write_modbus_command, nullptr);
    EXPECT_EQ(devs[1]->MDBbigLittleFormat, 2);
    EXPECT_EQ(devs[1]->MDBdataType, 9);
}

// The key search runs forward from the object's start, so a member missing from its own object
// comes from the next object that carries it.
TEST_F(ConfigParser, AMemberMissingFromItsObjectComesFromTheNextObject) {
    // "precise" is left out here on purpose. The next one in the text belongs to point b and holds
    // 2, so both points end up with 2 decimals, while the register address 10 still comes from the
    // first object.
    std::string first = object({{"identifier", json_text("a")},
                                {"rFunctionCode", "3"},
                                {"slaveAddress", "1"},
                                {"registerAddress", "10"},
                                {"registerByteNum", "2"}});
    parse(gateway_doc({modbus_device("D", {first, modbus_point("b", 2, 3, 1, 11, 4)}, {})}));
    auto devs = devices();
    ASSERT_EQ(devs.size(), 1u);
    auto points = modbus_points(devs[0]);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0]->decimalPoint, 2);
    EXPECT_EQ(points[0]->registerAddress, 10);
    EXPECT_EQ(points[1]->decimalPoint, 2);
}

TEST_F(ConfigParser, WhiteSpaceBetweenObjectsIsSkippedInsideKeysNot) {
    const std::string p1 = modbus_point("p1", 0, 3, 1, 1, 2);
    const std::string p2 = modbus_point("p2", 0, 3, 1, 2, 2);
    // Blanks and line breaks stand before and after the comma and before the closing bracket, the
    // places where the parser decides whether another object follows.
    const std::string spaced_list = "[" + p1 + " ,\n" + p2 + "\r\n ]";
    const std::string doc = object({{"deviceId", json_text("G")},
                                    {"port", " 1883"},
                                    {"host", " \"h\""},
                                    {"deviceList", "[" +
                                                       object({{"deviceId", json_text("D")},
                                                               {"protocol", "3"},
                                                               {"sensorData", spaced_list}}) +
                                                       " ]"}});
    std::string after = parse(doc);
    EXPECT_EQ(gateway_config_params.port, 1883);
    EXPECT_EQ(text(gateway_config_params.host), "");  // "host": "h" is not the key searched
    auto devs = devices();
    ASSERT_EQ(devs.size(), 1u);
    auto points = modbus_points(devs[0]);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(text(points[1]->keyword), "p2");
    EXPECT_EQ(after.back(), '}');
    // Both points and the device have been consumed, which leaves the outer brace as the only one.
    EXPECT_EQ(std::count(after.begin(), after.end(), '}'), 1);
}

TEST_F(ConfigParser, AnythingButCommaOrBracketAfterAnObjectEndsTheParse) {
    const std::string p1 = modbus_point("p1", 0, 3, 1, 1, 2);
    const std::string p2 = modbus_point("p2", 0, 3, 1, 2, 2);
    // The x stands where a comma or a closing bracket is expected. By then p1 is already linked
    // into the model and stays there, but p2 and the whole device E are never read: the error ends
    // the outer list too, not just the inner one.
    const std::string broken = "[" + p1 + "x" + p2 + "]";
    const std::string doc = gateway_doc(
        {object({{"deviceId", json_text("D")}, {"protocol", "3"}, {"sensorData", broken}}),
         modbus_device("E", {p2}, {})});
    parse(doc);
    auto devs = devices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(modbus_points(devs[0]).size(), 1u);
}

// Every cut of a real document ends the parse without reading past the text; the model holds
// only complete nodes.
TEST_F(ConfigParser, EveryPrefixOfTheExampleParsesSafely) {
    // GW_SOURCE_DIR has to be defined by the build as a string literal, since it is joined to the
    // path at compile time. The size check that follows stops the test if the file was not found,
    // because the loop would otherwise pass without testing anything.
    const std::string doc = read_file(GW_SOURCE_DIR "/tests/data/gateway-config.json");
    ASSERT_GT(doc.size(), 100u);
    reset();
    parse(doc);
    // The line count of the complete document is the upper bound for the prefixes. flatten()
    // returns copies, so the list survives the resets in the loop.
    const std::vector<std::string> full = flatten();
    // Steps of seven try lengths 0, 7, 14 and so on, which keeps the run short while cutting at
    // many different places. Length 0 covers the empty text.
    for (size_t n = 0; n < doc.size(); n += 7) {
        reset();
        // A block of exactly the prefix and its terminator: a sanitizer build catches any read
        // past it.
        std::unique_ptr<char[]> buffer(new char[n + 1]);
        std::memcpy(buffer.get(), doc.data(), n);
        buffer[n] = '\0';
        addGatewayParams(buffer.get());
        // A cut may lose whole devices or nodes, but a device that is in the list must already
        // have its params block. The check comes before flatten(), which would silently skip the
        // nodes of a device without one.
        for (const DEVICE_PARAMS* d : devices()) {
            ASSERT_NE(d->params, nullptr) << n;
        }
        EXPECT_LE(flatten().size(), full.size()) << n;
    }
}

}  // namespace
