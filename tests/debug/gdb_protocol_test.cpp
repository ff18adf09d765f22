// The GDB remote protocol without a socket: framing, escapes, checksums, and one debugger's
// packets against the scripted target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/gdb_server.h"
#include "scripted_target.h"

namespace {

using gdbtest::ScriptedTarget;
using Event = sim::GdbPacketReader::Event;

// Two lowercase digits per byte, high nibble first, as in the payload of qRcmd. The loop variable
// must be unsigned: with a signed char, a byte from 0x80 up would shift to a negative index into
// d.
std::string hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Inverse of hex, used on replies. The bound i + 1 < h.size() drops an odd last digit and also
// handles an empty string; std::stoi throws if a pair does not start with a hex digit, which fails
// the test.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The checksum is the sum of the payload bytes modulo 256, as two lowercase digits: for "OK", 0x4F
// + 0x4B = 0x9A, and for the empty payload 00.
TEST(GdbFraming, ChecksumsAndFrames) {
    struct Case {
        std::string payload;
        std::string framed;
    } cases[] = {
        {"", "$#00"},
        {"OK", "$OK#9a"},
        {"g", "$g#67"},
        {"qSupported", "$qSupported#37"},
        // 0xFF * 2 = 0x1FE: only the low byte is sent.
        {"\xff\xff", "$\xff\xff#fe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::gdb_packet_frame(c.payload), c.framed) << c.payload;
    }
}

// Runs all 256 byte values through escape and unescape, so no value can be lost to sign extension
// or an embedded NUL.
TEST(GdbFraming, BinaryEscapeRoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    const std::string esc = sim::gdb_binary_escape(all);
    // Exactly the four reserved bytes take an escape, and none survives unescaped.
    EXPECT_EQ(esc.size(), 256u + 4u);
    for (size_t i = 0; i < esc.size(); ++i) {
        // The byte after '}' is the original XOR 0x20, so it is stepped over and only bytes
        // outside an escape are tested against the reserved ones.
        if (esc[i] == '}') {
            ++i;
            continue;
        }
        EXPECT_TRUE(esc[i] != '$' && esc[i] != '#' && esc[i] != '*') << i;
    }
    std::string back;
    ASSERT_TRUE(sim::gdb_binary_unescape(esc, back));
    EXPECT_EQ(back, all);
    // '}' is 0x7D, and 0x7D ^ 0x20 = 0x5D, which is ']'. An escape with nothing after it, as in
    // the next check, must be refused.
    EXPECT_EQ(sim::gdb_binary_escape("a}b"), "a}]b");
    EXPECT_FALSE(sim::gdb_binary_unescape("ab}", back));
}

TEST(GdbFraming, ReaderFindsPacketsAcksAndInterruptsHoweverSplit) {
    const std::string qs = "qSupported:swbreak+";
    const std::string m = "m20000000,4";
    const std::string x = "X1,1:}]";  // the checksum covers the escaped bytes as sent
    // In order this holds an ack, a good packet, noise to be skipped, '-' as a nack, 0x03 as an
    // interrupt, a good packet, an ack, a packet whose sum is 0x27 but claims 00, and a good
    // packet: eight events, since "junk" yields none.
    const std::string good_stream = "+" + sim::gdb_packet_frame(qs) + "junk-\x03" +
                                    sim::gdb_packet_frame(m) + "+$bad#00" +
                                    sim::gdb_packet_frame(x);
    // Chunk 1 cuts at every possible place, including between '#' and the checksum digits, so the
    // reader has to keep its state between calls. Events from all the calls gather in the one
    // vector, and the last chunk may be shorter than the rest.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), good_stream.size()}) {
        sim::GdbPacketReader r;
        std::vector<Event> ev;
        for (size_t i = 0; i < good_stream.size(); i += chunk) {
            r.feed(good_stream.data() + i, std::min(chunk, good_stream.size() - i), ev);
        }
        ASSERT_EQ(ev.size(), 8u) << "chunk " << chunk;
        EXPECT_EQ(ev[0].kind, Event::kAck);
        EXPECT_EQ(ev[1].kind, Event::kPacket);
        EXPECT_TRUE(ev[1].ok);
        EXPECT_EQ(ev[1].payload, qs);
        EXPECT_EQ(ev[2].kind, Event::kNack);
        EXPECT_EQ(ev[3].kind, Event::kInterrupt);
        EXPECT_EQ(ev[4].payload, m);
        EXPECT_TRUE(ev[4].ok);
        EXPECT_EQ(ev[5].kind, Event::kAck);
        EXPECT_EQ(ev[6].kind, Event::kPacket);
        EXPECT_FALSE(ev[6].ok) << "a wrong checksum is refused";
        EXPECT_EQ(ev[7].payload, x) << "escapes stay for the packet's handler";
        EXPECT_TRUE(ev[7].ok);
    }
}

TEST(GdbFraming, ReaderRefusesOverlongPacketsAndRestartsOnDollar) {
    sim::GdbPacketReader r;
    std::vector<Event> ev;
    // Ten bytes over the limit, with a correct checksum, so the length alone is the reason for
    // refusal. The same reader is then used again, which shows that it recovers.
    const std::string big(sim::GdbPacketReader::kMaxPacket + 10, 'a');
    const std::string framed = sim::gdb_packet_frame(big);
    r.feed(framed.data(), framed.size(), ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].ok);
    // A packet cut short by a new '$' is dropped; the new one counts.
    const std::string s = "$m0,4" + sim::gdb_packet_frame("g");
    // feed appends to the vector, so it is emptied before the next count.
    ev.clear();
    r.feed(s.data(), s.size(), ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].ok);
    EXPECT_EQ(ev[0].payload, "g");
    // A non-hex checksum digit is a bad checksum, not a crash or a match.
    ev.clear();
    r.feed("$g#zz", 5, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].ok);
}

// Google Test builds a new fixture for each test, so points, registers and session state do not
// carry over from one test to another, only between the steps within a test.
class GdbSessionTest : public ::testing::Test {
  protected:
    std::string ask(const std::string& payload) {
        std::vector<std::string> r;
        session.handle(payload, r);
        return r.empty() ? "<none>" : r.back();
    }
    // For packets where the number of replies matters, or where console output comes before the
    // final OK.
    std::vector<std::string> ask_all(const std::string& payload) {
        std::vector<std::string> r;
        session.handle(payload, r);
        return r;
    }
    // Must stay declared before session: members are built in declaration order, and session is
    // constructed from target.
    ScriptedTarget target;
    sim::GdbSession session{target};
};

TEST_F(GdbSessionTest, AnswersTheQueriesGdbStartsWith) {
    // Register numbers are hex, so p17 asks for register 23, one past the last of the 23 (0 to
    // 22). The m packet lacks its length, and the M packet brings three digits where two bytes
    // need four.
    struct Case {
        const char* packet;
        const char* reply;  // exact, or a prefix when it ends in '*'
    } cases[] = {
        {"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386",
         "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
         "vContSupported+"},
        {"!", "OK"},
        {"qAttached", "1"},
        {"qAttached:1", "1"},
        {"qC", "QC1"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"T1", "OK"},
        {"vCont?", "vCont;c;C;s;S;t"},
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"qOffsets", ""},
        {"qSymbol::", "OK"},
        {"qXfer:features:read:other.xml:0,100", "E00"},
        {"Z9,0,2", ""},
        {"p17", "E00"},
        {"pzz", "E01"},
        {"m20000000", "E01"},
        {"M20000000,2:abc", "E01"},
    };
    for (const auto& c : cases) {
        const std::string want = c.reply;
        const std::string got = ask(c.packet);
        // The empty test comes first because back() on an empty string is undefined, and several
        // expected replies are empty.
        if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.packet;
        } else {
            EXPECT_EQ(got, want) << c.packet;
        }
    }
}

TEST_F(GdbSessionTest, TargetDescriptionComesInPiecesAndNamesTheCortexMRegisters) {
    std::string xml;
    // Each request asks for 0x80 bytes from the offset reached so far. 'm' means that more follows
    // and 'l' marks the last piece; the guard ends the loop if no 'l' ever comes.
    for (int guard = 0; guard < 100; ++guard) {
        char req[64];
        std::snprintf(req, sizeof req, "qXfer:features:read:target.xml:%zx,80", xml.size());
        const std::string r = ask(req);
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
        std::string raw;
        // The offset counts decoded bytes, so a piece is unescaped before it is added; counting
        // escaped bytes would skip part of the text.
        ASSERT_TRUE(sim::gdb_binary_unescape(r.substr(1), raw));
        EXPECT_LE(raw.size(), 0x80u);
        xml += raw;
        if (r[0] == 'l') {
            break;
        }
    }
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("</target>"), std::string::npos);
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-system"), std::string::npos);
    for (const char* reg : {"\"xpsr\"", "\"msp\"", "\"psp\"", "\"primask\"", "\"basepri\"",
                            "\"faultmask\"", "\"control\""}) {
        EXPECT_NE(xml.find(reg), std::string::npos) << reg;
    }
    // Past the end: an empty last piece.
    EXPECT_EQ(ask("qXfer:features:read:target.xml:ffff,80"), "l");
}

TEST_F(GdbSessionTest, RegistersReadAndWriteLittleEndianInDescriptionOrder) {
    target.write_reg(sim::DebugReg::kR0, 0x11223344);
    target.write_reg(sim::DebugReg::kControl, 0x2);
    const std::string g = ask("g");
    // Each register takes eight digits, so register n starts at n * 8; control, number 22, is the
    // last one.
    ASSERT_EQ(g.size(), 23u * 8u);
    EXPECT_EQ(g.substr(0, 8), "44332211");
    EXPECT_EQ(g.substr(22 * 8, 8), "02000000");
    EXPECT_EQ(g.substr(15 * 8, 8), "00010008") << "pc at the reset entry 0x08000100";
    // Hex 10 is register 16. The digits 00000001 are the bytes of 0x01000000 in little-endian
    // order, where bit 24 is the Thumb bit.
    EXPECT_EQ(ask("p10"), "00000001") << "xpsr with the Thumb bit";

    EXPECT_EQ(ask("P14=78563412"), "OK");  // basepri, register 20
    EXPECT_EQ(target.read_reg(sim::DebugReg::kBasepri), 0x12345678u);
    EXPECT_EQ(ask("P1=1234"), "E01") << "a register value is four bytes";
    EXPECT_EQ(ask("P17=00000000"), "E01");

    std::string all = g;
    all.replace(8, 8, "efbeadde");  // r1
    EXPECT_EQ(ask("G" + all), "OK");
    EXPECT_EQ(target.read_reg(static_cast<sim::DebugReg>(1)), 0xDEADBEEFu);
    // Dropping the first eight digits leaves 22 registers instead of 23.
    EXPECT_EQ(ask("G" + all.substr(8)), "E01") << "a short G changes nothing";
}

TEST_F(GdbSessionTest, MemoryReadsWritesAndHoles) {
    const uint32_t ram = ScriptedTarget::kRam;
    // Data digits go in address order, so 01 lands at the lowest address and the little-endian
    // word reads 0x04030201.
    EXPECT_EQ(ask("M20000010,4:01020304"), "OK");
    EXPECT_EQ(target.word(ram + 0x10), 0x04030201u);
    EXPECT_EQ(ask("m20000010,4"), "01020304");
    EXPECT_EQ(ask("m20000010,0"), "");
    // Every byte the framing reserves, as binary.
    const std::string raw = std::string("#$}*\0\x03", 6);
    // The length in X counts decoded bytes: 6 here, although the four escapes make the data 10
    // bytes long on the wire.
    EXPECT_EQ(ask("X20000020,6:" + sim::gdb_binary_escape(raw)), "OK");
    EXPECT_EQ(unhex(ask("m20000020,6")), raw);
    EXPECT_EQ(ask("X20000000,0:"), "OK") << "GDB's probe for binary writes";
    EXPECT_EQ(ask("X20000020,2:" + sim::gdb_binary_escape("abc")), "E01")
        << "length and data disagree";
    // Flash is read, not patched; unmapped memory is an error.
    EXPECT_EQ(ask("m08000004,4"), "01010008");
    EXPECT_EQ(ask("M08000000,1:00"), "E14");
    EXPECT_EQ(ask("m60000000,4"), "E14");
    // A read running off the end of SRAM gives what there is.
    EXPECT_EQ(ask("m20000ffe,4").size(), 4u);
    // A read larger than a packet is cut to what fits.
    const std::string big = ask("m20000000,10000");
    // The reply has two digits for each byte of SRAM, so here the read ends where SRAM does. The 4
    // added below is the framing: '$', '#' and two checksum digits.
    EXPECT_EQ(big.size(), 2u * ScriptedTarget::kRamSize);
    EXPECT_LE(big.size() + 4, sim::GdbSession::kPacketSize);
}

TEST_F(GdbSessionTest, BreakpointsAndWatchpointsReachTheTargetAndLeaveOnDetach) {
    // The rows build on each other, so their order matters: a refused packet leaves the count as
    // it was, and removing the same breakpoint a second time is an error. Setting a software
    // breakpoint on top of the hardware one at 8000130 keeps the count at 4, and so does taking
    // the hardware one away again.
    struct Case {
        const char* packet;
        const char* reply;
        size_t points;  // in the target afterwards
    } cases[] = {
        {"Z0,8000120,2", "OK", 1},
        {"Z1,8000130,2", "OK", 2},
        {"Z2,20000100,4", "OK", 3},
        {"Z3,20000104,4", "OK", 4},
        {"Z4,20000108,2", "OK", 5},
        {"Z2,20000100,0", "E01", 5},
        {"Z0,zz,2", "E01", 5},
        {"z0,8000120,2", "OK", 4},
        {"z0,8000120,2", "E01", 4},
        {"Z0,8000130,2;X2,0000", "OK", 4},  // software and hardware at one address: one
        {"z1,8000130,2", "OK", 4},          // the software one stays
        {"Z1,8000130,2", "OK", 4},
        {"z2,20000100,4", "OK", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
        EXPECT_EQ(target.points(), c.points) << c.packet;
    }
    EXPECT_EQ(ask("D"), "OK");
    EXPECT_TRUE(session.detached());
    // Three points were still set after the last row, so this shows that detaching clears them
    // itself.
    EXPECT_EQ(target.points(), 0u);
}

TEST_F(GdbSessionTest, ResumePacketsSetRunningOrSteppingAndGiveNoReply) {
    // In vCont the first action that fits thread 1 wins: "s:1;c" steps, while "s:2;c:-1"
    // continues, because 2 is not the one thread and -1 stands for all.
    struct Case {
        const char* packet;
        bool stepping;
        uint32_t pc;  // 0: unchanged
    } cases[] = {
        {"c", false, 0},
        {"s", true, 0},
        {"c8000200", false, 0x08000200},
        {"C0b", false, 0},
        {"S05;8000300", true, 0x08000300},
        {"vCont;c", false, 0},
        {"vCont;s:1;c", true, 0},
        {"vCont;s:2;c:-1", false, 0},
        {"vCont;S05:1", true, 0},
    };
    for (const auto& c : cases) {
        const uint32_t pc = target.pc();
        // Ends the run started by the previous row; otherwise running() could be true without this
        // packet having done anything.
        session.set_stop({});
        // No reply is right here: the answer to a resume is the stop reply, sent once the target
        // halts.
        EXPECT_EQ(ask_all(c.packet).size(), 0u) << c.packet;
        EXPECT_TRUE(session.running()) << c.packet;
        EXPECT_EQ(session.stepping(), c.stepping) << c.packet;
        EXPECT_EQ(target.pc(), c.pc != 0 ? c.pc : pc) << c.packet;
    }
    // Clears the running state first, so the last check shows that the refused packets did not
    // start the target.
    session.set_stop({});
    EXPECT_EQ(ask("vCont;x"), "E01");
    EXPECT_EQ(ask("vCont;c:2"), "E01") << "no action for the one thread";
    EXPECT_FALSE(session.running());
}

TEST_F(GdbSessionTest, StopRepliesCarrySignalReasonPcAndThread) {
    target.write_reg(sim::DebugReg::kPc, 0x08000124);
    target.write_reg(sim::DebugReg::kSp, 0x20000ff0);
    // Under the protocol, the swbreak and hwbreak reasons may be sent only to a debugger that has
    // announced them.
    ask("qSupported:swbreak+;hwbreak+");
    // Makes 0x08000124 a hardware breakpoint, so a stop there is reported as hwbreak and one at
    // 0x08000126 as swbreak.
    ask("Z1,8000124,2");
    using R = sim::StopReason;
    using W = sim::WatchKind;
    // Register 0f is pc and 0d is sp, both little-endian: 0x20000ff0 becomes f00f0020. A watch
    // address is a plain number instead. The row that stops at 0x08000126 still reports 24010008,
    // because pc is read from the target's register and not from the stop record.
    struct Case {
        sim::StopInfo stop;
        std::string reply;
    } cases[] = {
        {{R::kBreakpoint, 0x08000124, 0, W::kWrite, {}},
         "T050f:24010008;0d:f00f0020;hwbreak:;thread:1;"},
        {{R::kBreakpoint, 0x08000126, 0, W::kWrite, {}},
         "T050f:24010008;0d:f00f0020;swbreak:;thread:1;"},
        {{R::kWatchpoint, 0x08000124, 0x20000100, W::kWrite, {}},
         "T050f:24010008;0d:f00f0020;watch:20000100;thread:1;"},
        {{R::kWatchpoint, 0x08000124, 0x20000100, W::kRead, {}},
         "T050f:24010008;0d:f00f0020;rwatch:20000100;thread:1;"},
        {{R::kWatchpoint, 0x08000124, 0x20000104, W::kAccess, {}},
         "T050f:24010008;0d:f00f0020;awatch:20000104;thread:1;"},
        {{R::kInterrupted, 0x08000124, 0, W::kWrite, {}}, "T020f:24010008;0d:f00f0020;thread:1;"},
        {{R::kFault, 0x08000124, 0, W::kWrite, "x"}, "T0b0f:24010008;0d:f00f0020;thread:1;"},
        {{R::kStep, 0x08000124, 0, W::kWrite, {}}, "T050f:24010008;0d:f00f0020;thread:1;"},
    };
    for (const auto& c : cases) {
        session.set_stop(c.stop);
        EXPECT_EQ(ask("?"), c.reply);
    }
}

TEST_F(GdbSessionTest, MonitorCommandsAnswerOnTheConsole) {
    // Every reply but the last is console text, 'O' followed by hex digits; the last must be the
    // OK that ends the command.
    auto console_text = [](const std::vector<std::string>& r) {
        std::string text;
        for (size_t i = 0; i + 1 < r.size(); ++i) {
            EXPECT_EQ(r[i][0], 'O');
            text += unhex(r[i].substr(1));
        }
        EXPECT_EQ(r.back(), "OK");
        return text;
    };
    // A jump to itself keeps the target busy for the whole cycle budget, so the time below is
    // exact: 27000000 / 108000000 = 0.25 s.
    target.program[ScriptedTarget::kResetPc] = {ScriptedTarget::Op::kJump, ScriptedTarget::kResetPc,
                                                0};
    target.resume(108000000 / 4);  // a quarter second
    EXPECT_EQ(console_text(ask_all("qRcmd," + hex("time"))),
              "virtual time 0.250000 s (27000000 cycles at 108000000 Hz)\n");

    // Moves pc away from the reset entry, so that finding it there afterwards proves the reset.
    target.write_reg(sim::DebugReg::kPc, 0x08000200);
    const unsigned resets = target.resets;
    const std::string reset = console_text(ask_all("qRcmd," + hex("reset")));
    EXPECT_NE(reset.find("0x08000100"), std::string::npos) << reset;
    EXPECT_EQ(target.resets, resets + 1);
    EXPECT_EQ(target.pc(), ScriptedTarget::kResetPc);

    // Relies on the reset command just above being the latest stop.
    EXPECT_NE(console_text(ask_all("qRcmd," + hex("stop"))).find("last stop: reset"),
              std::string::npos);
    EXPECT_NE(console_text(ask_all("qRcmd," + hex("help"))).find("monitor time"),
              std::string::npos);
    EXPECT_NE(console_text(ask_all("qRcmd," + hex("frobnicate"))).find("unknown"),
              std::string::npos);
    // One hex digit is not a whole byte, so the command cannot be decoded.
    EXPECT_EQ(ask("qRcmd,7"), "E01");
}

TEST_F(GdbSessionTest, RestartKillAndAttachInExtendedMode) {
    target.write_reg(sim::DebugReg::kPc, 0x08000200);
    ask("Z0,8000120,2");
    // vRun: the one program starts again from reset, halted there, breakpoints gone with the
    // old process as GDB expects.
    EXPECT_EQ(ask("vRun;"), "T050f:00010008;0d:00100020;thread:1;");
    EXPECT_EQ(target.points(), 0u);
    // pc is moved away again before each kind of restart, so that each has to bring it back by
    // itself.
    target.write_reg(sim::DebugReg::kPc, 0x08000200);
    // The protocol defines no reply to R, so even an OK would be wrong.
    EXPECT_EQ(ask_all("R00").size(), 0u);
    EXPECT_EQ(target.pc(), ScriptedTarget::kResetPc);
    target.write_reg(sim::DebugReg::kPc, 0x08000200);
    EXPECT_EQ(ask("vKill;1"), "OK");
    EXPECT_EQ(target.pc(), ScriptedTarget::kResetPc);
    EXPECT_EQ(ask("D"), "OK");
    // Attaching after a detach takes the session up again and answers with a stop reply, as the
    // target is halted.
    EXPECT_EQ(ask("vAttach;1").substr(0, 3), "T05");
    EXPECT_FALSE(session.detached());
}

TEST_F(GdbSessionTest, NoAckModeStartsAfterItsOwnReply) {
    EXPECT_FALSE(session.no_ack());
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    // The flag is already set when handle returns, before the OK has gone out. The request itself
    // is still acknowledged under the protocol, so a caller must not let the new value suppress
    // that ack.
    EXPECT_TRUE(session.no_ack());
}

}  // namespace
