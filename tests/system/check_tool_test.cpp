// The configuration check: the firmware parser's verdict on a document, readable or compact.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "check_document.h"
#include "peers.h"
#include "ec800m.h"

namespace {

// Reads the example document afresh on each call. If the file cannot be opened the result is an
// empty string, which then shows up as a failed edit in replace() or as an unreadable document.
std::string example() {
    std::ifstream in(GW_SOURCE_DIR "/tests/data/gateway-config.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks for a piece of text in the problems only. Notes are kept apart in the report and have to
// be searched separately.
bool mentions(const gwcheck::Report& r, const std::string& what) {
    for (const auto& p : r.problems) {
        if (p.find(what) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Changes the first occurrence only, so `from` needs enough of its surroundings to hit the
// intended object; members such as "slaveAddress" occur many times. A text that is not found fails
// the test, and the document comes back unchanged. EXPECT is used because ASSERT cannot return
// from a function that has a result.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        s.replace(at, from.size(), to);
    }
    return s;
}

TEST(CheckTool, ExampleDocumentLosesNothing) {
    gwcheck::Report r = gwcheck::check_document(example());
    ASSERT_TRUE(r.readable);
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    // The example is already compact, so the served form has to equal it byte for byte up to the
    // last closing brace. What follows that brace in the file, such as a final newline, is not
    // part of the document.
    EXPECT_EQ(r.compact, example().substr(0, example().find_last_of('}') + 1));
}

TEST(CheckTool, ReadableFormIsServedCompact) {
    // Adds line breaks and spaces around colons and inside the list, without touching a value. The
    // firmware's verdict must stay the same, while the served form loses the line breaks.
    std::string pretty = replace(example(), "{\"deviceId\":\"GW", "{\n    \"deviceId\" : \"GW");
    pretty = replace(pretty, ",\"deviceList\":[", ",\n  \"deviceList\": [\n  ");
    gwcheck::Report r = gwcheck::check_document(pretty);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.compact.find('\n'), std::string::npos);
}

// One edit of the example and a part of the problem it must cause. The name becomes part of the
// test's name, so it has to be unique and made of letters and digits.
struct BadCase {
    const char* name;
    const char* from;
    const char* to;
    const char* message;
};

class CheckToolFinds : public ::testing::TestWithParam<BadCase> {};

TEST_P(CheckToolFinds, TheLoss) {
    const BadCase& c = GetParam();
    // Each case starts from the example, which by itself has no problems, so whatever is reported
    // stems from this one edit.
    gwcheck::Report r = gwcheck::check_document(replace(example(), c.from, c.to));
    ASSERT_TRUE(r.readable);
    EXPECT_TRUE(mentions(r, c.message)) << (r.problems.empty() ? "no problem" : r.problems[0]);
}

// The expected numbers follow from the widths of the firmware's fields. Port 70000 in 16 bits
// leaves 70000 - 65536 = 4464. An interval of -5 in 32 bits becomes 4294967296 - 5 = 4294967291
// ms, or 49.7 days, and 2000000000 ms are 23.1 days. Texts are measured as written: the identifier
// made of twenty backslashes would be ten characters once decoded and would fit, but counts as
// twenty.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckToolFinds,
    ::testing::Values(
        BadCase{"PortCut", "\"port\":1883", "\"port\":70000", "cut to 4464"},
        BadCase{"PortQuoted", "\"port\":1883", "\"port\":\"1883\"", "not a number"},
        BadCase{"HostTooLong", "\"host\":\"127.0.0.1\"", "\"host\":\"broker.example.internal.net\"",
                "at most 19 fit"},
        BadCase{"TopicEscapes", "GW-EC800M-0001/message", "GW-EC800M-0001/mess\\r\\nage",
                "escape sequences as written, \"iot/transmit/GW-EC800M-0001/mess\\r\\nage\", "
                "and goes so into the modem command line"},
        BadCase{"DeviceIdQuote", "\"deviceId\":\"VFD-PUMP2\"", "\"deviceId\":\"VFD\\\"PUMP2\"",
                "cut at its double quote: the gateway holds \"VFD\\\""},
        BadCase{"IdentifierBrace", "\"identifier\":\"humidity\"", "\"identifier\":\"hum}\"",
                "holds a closing brace"},
        BadCase{"IdentifierTooLongAsWritten", "\"identifier\":\"humidity\"",
                "\"identifier\":\"\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"",
                "20 characters as written, at most 19 fit"},
        BadCase{"FunctionCode4", "\"rFunctionCode\":3,\"slaveAddress\":1,\"registerAddress\":0",
                "\"rFunctionCode\":4,\"slaveAddress\":1,\"registerAddress\":0", "never read"},
        BadCase{"RegisterBytes6", "\"registerAddress\":4112,\"registerByteNum\":4",
                "\"registerAddress\":4112,\"registerByteNum\":6", "neither 2 nor 4"},
        BadCase{"WriteCode", "\"wFunctionCode\":6", "\"wFunctionCode\":16", "neither 5 nor 6"},
        BadCase{"MeterAddress", "\"deviceID645\":\"000019970512\"",
                "\"deviceID645\":\"00001997051\"", "not 12 hexadecimal digits"},
        BadCase{"UnknownProtocol", "\"protocol\":2", "\"protocol\":7", "none of 1, 2, 3"},
        BadCase{"DuplicateDevice", "\"deviceId\":\"VFD-PUMP2\"", "\"deviceId\":\"THC-ROOM1\"",
                "earlier device"},
        BadCase{"NoDevices", "\"deviceList\"", "\"devices\"", "\"deviceList\" is missing"},
        // What the firmware does with values it cannot use well.
        BadCase{"IntervalNegative", "\"inboundTime\":60000", "\"inboundTime\":-5",
                "\"inboundTime\" -5 is taken as 4294967291 ms: the gateway waits 49.7 days"},
        BadCase{"IntervalZero", "\"inboundTime\":60000", "\"inboundTime\":0",
                "handles no commands at all"},
        BadCase{"IntervalHuge", "\"inboundTime\":60000", "\"inboundTime\":2000000000",
                "waits 23.1 days"},
        BadCase{"BaudOdd", "\"baudrate\":9600", "\"baudrate\":12345", "no standard rate"},
        BadCase{"BaudTooFast", "\"baudrate\":9600", "\"baudrate\":4000000", "cannot run that fast"},
        BadCase{"BaudTooSlow", "\"baudrate\":9600", "\"baudrate\":300", "no device can follow"}),
    [](const auto& info) { return std::string(info.param.name); });

// A member missing from its object is searched for on past it, so the firmware holds a later
// object's value: the report says that value, as the table does, or 0 / empty when no later
// object has the member.
TEST(CheckTool, MissingMemberSaysWhatTheParserTook) {
    // The edits are applied one after the other. The table line and the problem are checked
    // separately, because both must tell the same value.
    struct Case {
        std::vector<std::pair<std::string, std::string>> edits;
        std::string table;  // a line of the table with the value the parser holds
        std::string says;   // the problem
    };
    // The first case also changes the setpoint command's address from 1 to 17. Without that, the
    // parser would pick up a 1, which equals the removed value, and the test could not tell where
    // it came from. In the second case no later object has the member, so the value is 0. In the
    // third the name of the next object moves up into the point that lost its own.
    const Case cases[] = {
        {{{"\"identifier\":\"fanRunning\",\"precise\":0,\"rFunctionCode\":1,\"slaveAddress\":1,",
           "\"identifier\":\"fanRunning\",\"precise\":0,\"rFunctionCode\":1,"},
          {"\"identifier\":\"setpoint\",\"registerByteNum\":2,\"wFunctionCode\":6,\"slaveAddress\":"
           "1",
           "\"identifier\":\"setpoint\",\"registerByteNum\":2,\"wFunctionCode\":6,\"slaveAddress\":"
           "17"}},
         "fanRunning            1  17",
         "read point \"fanRunning\": \"slaveAddress\" is missing; the parser took 17 from a later "
         "object's member"},
        {{{"\"wFunctionCode\":5,\"slaveAddress\":2,", "\"wFunctionCode\":5,"}},
         "runCommand            5  0",
         "write command \"runCommand\": \"slaveAddress\" is missing; reads as 0"},
        {{{"\"identifier\":\"humidity\",", ""}},
         "setpoint              3  1     1",
         "\"identifier\" is missing; the parser took \"setpoint\" from a later object's member"},
    };
    for (const Case& c : cases) {
        std::string doc = example();
        // Each edit works on the result of the one before, so a later `from` must still match
        // after the earlier edits.
        for (const auto& [from, to] : c.edits) {
            doc = replace(doc, from, to);
        }
        gwcheck::Report r = gwcheck::check_document(doc);
        ASSERT_TRUE(r.readable);
        EXPECT_TRUE(mentions(r, c.says)) << c.says;
        bool shown = false;
        for (const auto& l : r.table) {
            shown = shown || l.find(c.table) != std::string::npos;
        }
        EXPECT_TRUE(shown) << c.table;
        // One truth: no problem contradicts the value the table shows.
        if (c.says.find("took") != std::string::npos) {
            EXPECT_FALSE(mentions(r, "is missing; reads as 0"));
            EXPECT_FALSE(mentions(r, "is missing; left empty"));
        }
    }
}

// The first text breaks off in the middle, the second is valid JSON but has an array at the top.
// Both count as unreadable, since a configuration has to be an object.
TEST(CheckTool, NotJson) {
    EXPECT_FALSE(gwcheck::check_document("{\"deviceId\":").readable);
    EXPECT_FALSE(gwcheck::check_document("[1,2]").readable);
}

// The limit is the firmware's own: the largest document the download takes passes, one byte
// more is rejected.
TEST(CheckTool, DownloadLimitIsTheFirmwares) {
    // Whatever follows the last brace is cut off, so that the size counted below is that of the
    // document alone.
    const std::string base = example().substr(0, example().find_last_of('}') + 1);
    const std::string pad = "\"padding\":\"\",";
    // Fills the document to exactly the limit: the base, the 13 characters of the empty padding
    // member and `room` characters of padding add up to HTTP_DOCUMENT_MAX. The subtraction is
    // unsigned, so the example has to stay smaller than the limit by at least those 13 characters.
    const size_t room = HTTP_DOCUMENT_MAX - base.size() - pad.size();
    for (size_t extra : {size_t{0}, size_t{1}, size_t{8}}) {
        std::string doc = base;
        // Position 1 is just behind the opening brace, and the comma at the end of the inserted
        // member joins it to the first existing one.
        doc.insert(1, "\"padding\":\"" + std::string(room + extra, 'x') + "\",");
        gwcheck::Report r = gwcheck::check_document(doc);
        // Makes sure that compacting changed no length. Otherwise the next check would test some
        // other size than the one at the limit.
        ASSERT_EQ(r.compact.size(), HTTP_DOCUMENT_MAX + extra);
        // Checks both sides of the limit: no complaint at exactly the maximum, and one for a
        // single byte more as well as for eight.
        EXPECT_EQ(mentions(r, "download would be rejected"), extra != 0) << r.compact.size();
    }
}

// Texts the firmware keeps with their escapes but whose telemetry is valid are notes, not
// problems; a Modbus device without write commands still has its read points.
TEST(CheckTool, WordsMatchWhatTheFirmwareDoes) {
    // Through the C++ escapes, the document holds hum, two backslashes and idity. The firmware
    // keeps both backslashes and sends them on unchanged, which is again a valid JSON escape, so
    // nothing is lost.
    gwcheck::Report r = gwcheck::check_document(
        replace(example(), "\"identifier\":\"humidity\"", "\"identifier\":\"hum\\\\idity\""));
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    // Has to stop the test here, because the next check calls front() on the list.
    ASSERT_FALSE(r.notes.empty());
    EXPECT_NE(r.notes.front().find("kept with its escape sequences as written, \"hum\\\\idity\""),
              std::string::npos)
        << r.notes.front();

    // Empties the write commands of one device. The whole list is spelled out because replace()
    // needs the text exactly as it stands in the example.
    r = gwcheck::check_document(
        replace(example(),
                "\"commandData\":[{\"identifier\":\"targetFrequency\",\"registerByteNum\":2,"
                "\"wFunctionCode\":6,\"slaveAddress\":2,\"registerAddress\":8193},{\"identifier\":"
                "\"runCommand\",\"registerByteNum\":2,\"wFunctionCode\":5,\"slaveAddress\":2,"
                "\"registerAddress\":16}]",
                "\"commandData\":[]"));
    // Having no write commands must not be mistaken for having no read points; the device still
    // has those.
    EXPECT_FALSE(mentions(r, "no read points")) << r.problems.front();
    bool noted = false;
    for (const auto& n : r.notes) {
        noted = noted || n.find("VFD-PUMP2\": no write commands") != std::string::npos;
    }
    EXPECT_TRUE(noted);
}

// The program itself: every command line has its exit status (0 nothing lost, 1 something is, 2 a
// wrong command line, 3 a document that cannot be read as a JSON object) and every refusal is one
// line that says what was wrong, never a crash.
TEST(CheckToolCommandLine, EveryCaseItsStatusAndOneLine) {
    // A writable array and not a literal, because mkdtemp replaces the X characters in place with
    // the name it chose.
    char tmpl[] = "/tmp/gw-check-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Writes a file and returns its path. The stream is a temporary, so it is flushed and closed
    // at the end of its statement, before any program is given the path.
    auto file = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    };
    const std::string good = GW_SOURCE_DIR "/tests/data/gateway-config.json";
    // Still a JSON object, so it is read and reported on, and ends with status 1 rather than 3.
    const std::string lossy =
        file("lossy.json", replace(example(), "\"inboundTime\":60000", "\"inboundTime\":0"));
    const std::string array = file("array.json", "[1,2]");
    const std::string cut = file("cut.json", "{\"deviceId\":");
    // The two wrong images stop at different checks: plain text is no ELF file at all, while the
    // check program itself is one but was built for the host.
    const std::string not_elf = file("image.elf", "not an image");
    const std::string host_elf = GW_GATEWAY_CHECK;  // an ELF, but not the chip's
    // Options are tried in front of and behind the document, and --elf with its path both as the
    // next argument and after an equals sign. After "--" the text "-y" is no longer an option, so
    // it is refused as a second document.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;  // the only line, for a refusal; a line of the report otherwise
    } cases[] = {
        {{good}, 0, "ok: every value is taken as written"},
        {{lossy}, 1, "value(s) cut or rejected"},
        {{}, 2, "gateway-check: no document given: gateway-check [--elf IMAGE] DOCUMENT.json"},
        {{"--nope", good},
         2,
         "gateway-check: not an option: --nope (gateway-check --help lists the options)"},
        {{"-x"}, 2, "gateway-check: not an option: -x (gateway-check --help lists the options)"},
        {{good, array}, 2, "gateway-check: one document at a time, not also '" + array + "'"},
        {{good, "--", "-y"}, 2, "gateway-check: one document at a time, not also '-y'"},
        {{"--elf"}, 2, "gateway-check: --elf takes the path of a chip image, and was given none"},
        {{good, "--elf"},
         2,
         "gateway-check: --elf takes the path of a chip image, and was given none"},
        {{"--elf", dir + "/none.elf", good},
         2,
         "gateway-check: --elf takes a chip image (the chip build's ELF), not '" + dir +
             "/none.elf': no chip image at " + dir + "/none.elf"},
        {{"--elf", dir, good},
         2,
         "gateway-check: --elf takes a chip image (the chip build's ELF), not '" + dir +
             "': " + dir + " is no file"},
        {{"--elf=" + not_elf, good},
         2,
         "gateway-check: --elf takes a chip image (the chip build's ELF), not '" + not_elf +
             "': " + not_elf + " is not an ELF file"},
        {{"--elf", host_elf, good},
         2,
         "gateway-check: --elf takes a chip image (the chip build's ELF), not '" + host_elf +
             "': " + host_elf + " is not a 32-bit ARM image"},
        {{dir + "/none.json"}, 3, "gateway-check: cannot open " + dir + "/none.json"},
        {{dir}, 3, "gateway-check: cannot read " + dir + ": it is a directory"},
        {{array}, 3, "gateway-check: " + array + " is not a JSON object"},
        {{cut}, 3, "gateway-check: " + cut + " is not a JSON object"},
        {{"--help"}, 0, "Usage: gateway-check [OPTIONS] DOCUMENT"},
        {{"-h"}, 0, "  --elf IMAGE"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{GW_GATEWAY_CHECK};
        std::string typed;
        for (const auto& a : c.args) {
            argv.push_back(a);
            typed += " " + a;
        }
        // All cases share one loop, so the command line is attached to every failure to show which
        // one it was.
        SCOPED_TRACE("gateway-check" + typed);
        rig::Child run;
        ASSERT_TRUE(run.start(argv, true));
        // Waiting for the exit comes before lines() is read, so that the output is complete. The
        // limit of 120 seconds turns a program that hangs into a failure.
        ASSERT_EQ(run.wait_exit(std::chrono::seconds(120)), c.status) << run.output();
        const std::vector<std::string> lines = run.lines();
        if (c.status == 2 || c.status == 3) {
            // A refusal is compared with the entire output, so a second line, or a report printed
            // in spite of the error, fails the case. Reports and help run over many lines and are
            // only searched for the expected text.
            EXPECT_EQ(lines, std::vector<std::string>{c.says}) << run.output();
        } else {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(c.says) != std::string::npos;
            })) << run.output();
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
