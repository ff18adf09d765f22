// The modem's file commands for the firmware-image fuzz targets (see fuzz_ota_modem.h).
#include "fuzz_ota_modem.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ec800m.h"
#include "fuzz_port.h"
#include "gd32f10x.h"
#include "log.h"
#include "main.h"
#include "usart.h"

// The extra byte holds the terminating zero that say() writes after at most UART0_RX_LEN
// characters.
uint8_t UART0_RX_BUF[UART0_RX_LEN + 1];
volatile uint8_t UART0_RX_STAT;

namespace otamodem {

namespace {

// The one modem state that all the functions below share. Its clock is the rig's: time passes
// while a command is sent or a wait polls, and catch_up() then ends a data phase that has run out.
Modem g_modem;

// One character at 115200 baud 8N1.
constexpr uint64_t kCharCycles = sim::kCoreHz * 10 / 115200;
constexpr int kPollMs = 50;
constexpr uint64_t kCyclesPerMs = sim::kCoreHz / 1000;

// Each command line uses up one entry of the fault script, kNone included; commands past its end
// run without a fault. Data bytes use none.
Fault next_fault(Modem& m) {
    const size_t i = m.commands++;
    const Fault f = i < m.faults.size() ? m.faults[i] : kNone;
    if (f != kNone) {
        ++m.faults_fired;
    }
    return f;
}

// What the modem said stands in the receive buffer, as the DMA leaves it, with the end-of-burst
// flag set.
void say(Modem& m, const std::string& text, bool lost = false) {
    if (!lost) {
        // Text piles up until a wait or Clear_DMA_Buffer() clears it, and the whole of it is
        // copied again each time. The waits search `answer`, so text cut off at UART0_RX_LEN in
        // the buffer is still found.
        m.answer += text;
        const size_t n = std::min<size_t>(m.answer.size(), UART0_RX_LEN);
        std::memcpy(UART0_RX_BUF, m.answer.data(), n);
        UART0_RX_BUF[n] = 0;
        UART0_RX_STAT = 1;
    }
}

// The file last opened by name; indexing the map creates it, empty, if it is not there.
std::vector<uint8_t>& file(Modem& m) {
    return m.files[m.name];
}

void end_data_phase(Modem& m) {
    m.data_phase = false;
    // With kCountLost the bytes stay in the file, but neither the count nor the OK is heard.
    if (m.data_fault != kCountLost) {
        char line[48];
        std::snprintf(line, sizeof line, "\r\n+QFWRITE: %zu,%zu\r\n\r\nOK\r\n", m.data_written,
                      file(m).size());
        say(m, line);
    }
}

// The data phase ends by itself at its time-out.
void catch_up(Modem& m) {
    if (m.data_phase && fuzzport::rig().now() >= m.data_deadline) {
        end_data_phase(m);
    }
}

// `n` must not exceed `data_left`, or the subtraction below would wrap; EC800MSendCmd() cuts it to
// fit.
void take_data(Modem& m, const uint8_t* p, size_t n) {
    std::vector<uint8_t>& f = file(m);
    Modem::Write w{m.name, m.pos, {}};
    // A short write keeps half of what the phase was to bring.
    const size_t room = m.data_fault == kShortWrite ? m.data_len / 2 : SIZE_MAX;
    for (size_t i = 0; i < n; ++i) {
        // Bytes beyond `room` are taken off the line but not stored. With kShortWrite and a length
        // of 128, the first 64 are stored, the other 64 dropped, and the count reported is 64.
        if (m.data_written < room) {
            // A seek never goes past the end, so the file grows by just the byte being written.
            if (m.pos >= f.size()) {
                f.resize(m.pos + 1);
            }
            f[m.pos++] = p[i];
            w.bytes.push_back(p[i]);
            ++m.data_written;
        }
    }
    m.data_left -= n;
    if (!w.bytes.empty()) {
        m.writes.push_back(w);
    }
    if (m.data_left == 0) {
        end_data_phase(m);
    }
}

void command(Modem& m, const std::string& line) {
    m.log.push_back(line);
    say(m, line);  // the modem echoes every command line
    const Fault fault = next_fault(m);
    // Refused before anything changes: no file is opened, moved or written.
    if (fault == kRefused) {
        say(m, "\r\nERROR\r\n");
        return;
    }
    // For the faults not listed here, the command still takes effect and only its answer goes
    // unheard. The three listed after kNone matter only to a write; on other commands they count
    // as fired but change nothing.
    const bool lost =
        fault != kNone && fault != kConnectLost && fault != kShortWrite && fault != kCountLost;
    char name[64];
    unsigned long a = 0;
    unsigned long b = 0;
    unsigned long h = 0;
    if (std::sscanf(line.c_str(), "AT+QFOPEN=\"%63[^\"]\",%lu", name, &a) == 2) {
        // One file can be open at a time, so its handle is always 1.
        if (m.open) {
            say(m, "\r\n+CME ERROR: 426\r\n", lost);
        } else if (a == 2 && m.files.count(name) == 0) {
            say(m, "\r\n+CME ERROR: 405\r\n", lost);
        } else {
            m.open = true;
            m.name = name;
            m.pos = 0;
            // Mode 1 empties the file; the other modes keep its content and start at position 0.
            if (a == 1) {
                m.files[name].clear();
            } else {
                (void)m.files[name];
            }
            say(m, "\r\n+QFOPEN: 1\r\n\r\nOK\r\n", lost);
        }
    } else if (std::sscanf(line.c_str(), "AT+QFCLOSE=%lu", &h) == 1) {
        if (m.open && h == 1) {
            m.open = false;
            say(m, "\r\nOK\r\n", lost);
        } else {
            say(m, "\r\n+CME ERROR: 416\r\n", lost);
        }
    } else if (std::sscanf(line.c_str(), "AT+QFSEEK=%lu,%lu,%lu", &h, &a, &b) == 3) {
        const size_t size = m.open ? file(m).size() : 0;
        // Origin 0 is the start of the file, 1 the current position, 2 the end.
        const size_t base = b == 0 ? 0 : b == 1 ? m.pos : size;
        if (!m.open || h != 1 || b > 2) {
            // The end itself is a valid target: in a file of 640 bytes, offset 640 from the start
            // is accepted and 641 refused.
            say(m, "\r\n+CME ERROR: 416\r\n", lost);
        } else if (base + a > size) {
            say(m, "\r\n+CME ERROR: 401\r\n", lost);
        } else {
            m.pos = base + a;
            say(m, "\r\nOK\r\n", lost);
        }
    } else if (std::sscanf(line.c_str(), "AT+QFWRITE=%lu,%lu,%lu", &h, &a, &b) == 3 ||
               std::sscanf(line.c_str(), "AT+QFWRITE=%lu,%lu", &h, &a) == 2) {
        if (!m.open || h != 1) {
            say(m, "\r\n+CME ERROR: 416\r\n", lost);
            return;
        }
        // The form without a time-out leaves `b` at 0, which gives 5 seconds.
        const unsigned long t = b == 0 ? 5 : b;
        m.data_phase = true;
        m.data_left = a;
        m.data_len = a;
        m.data_written = 0;
        m.data_deadline = fuzzport::rig().now() + t * sim::kCoreHz;
        m.data_fault = fault;
        // Even when CONNECT is lost the data phase is open, so whatever is sent next, a command
        // line included, goes into the file until the length is reached or the deadline passes.
        say(m, "\r\nCONNECT\r\n", lost || fault == kConnectLost);
        // No byte will come to bring `data_left` to 0, so the phase ends here instead of at its
        // deadline.
        if (a == 0) {
            end_data_phase(m);
        }
    } else {
        say(m, "\r\nERROR\r\n", lost);
    }
}

}  // namespace

Modem& modem() {
    return g_modem;
}

void reset(std::vector<Fault> faults) {
    g_modem = Modem{};
    g_modem.faults = std::move(faults);
}

}  // namespace otamodem

// --- the AT channel and the board support the image reception calls -------------------------

void Clear_DMA_Buffer(void) {
    otamodem::Modem& m = otamodem::modem();
    // Comes before the clearing, so that the count of a phase already timed out is wiped with the
    // rest instead of turning up in the next answer.
    otamodem::catch_up(m);
    m.answer.clear();
    std::memset(UART0_RX_BUF, 0, sizeof UART0_RX_BUF);
}

void task_fwdgt_reload(void) {}

// The diagnostic log goes out on the maintenance port, as on the board: the sender sees it.
void LogPrint(logLevel_t logLevel, const char* func, const int line, const char* fmt, ...) {
    char message[128];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    char text[256];
    const int n = std::snprintf(text, sizeof text, "LOG[%-5d][%-20s:%4d] %s\r\n",
                                static_cast<int>(logLevel), func, line, message);
    // snprintf returns the length the full text would have had, so the loop also stops at what
    // fits in `text`.
    for (int i = 0; i < n && i < static_cast<int>(sizeof text) - 1; ++i) {
        usart_data_transmit(USART2, static_cast<uint8_t>(text[i]));
        while (usart_flag_get(USART2, USART_FLAG_TBE) == RESET) {
            gd32_wait_hint();
        }
    }
}

void EC800MSendCmd(const char* buf, uint16_t len) {
    otamodem::Modem& m = otamodem::modem();
    // The bytes take their time on the line; the maintenance port goes on meanwhile.
    fuzzport::rig().run_until(fuzzport::rig().now() + len * otamodem::kCharCycles);
    // If the deadline passed while these bytes were on the line, the phase ends first and they are
    // read as a command.
    otamodem::catch_up(m);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf);
    size_t n = len;
    if (m.data_phase) {
        // Bytes beyond the announced length are a command: with 128 left and 130 sent, 128 go to
        // the file and 2 to command().
        const size_t take = n < m.data_left ? n : m.data_left;
        otamodem::take_data(m, p, take);
        p += take;
        n -= take;
    }
    if (n > 0) {
        otamodem::command(m, std::string(reinterpret_cast<const char*>(p), n));
    }
}

// Time moves on before each look, so even a time-out of 0 waits one poll of 50 ms. A time-out of
// 120 looks at 50, 100 and 150 ms, then gives up. Both outcomes clear the answer, so a later wait
// cannot match old text.
bool WaitResponse(const char* expectStr, int timeout) {
    otamodem::Modem& m = otamodem::modem();
    int remaining = timeout;
    for (;;) {
        fuzzport::rig().run_until(fuzzport::rig().now() +
                                  otamodem::kPollMs * otamodem::kCyclesPerMs);
        otamodem::catch_up(m);
        if (m.answer.find(expectStr) != std::string::npos) {
            m.answer.clear();
            return true;
        }
        remaining -= otamodem::kPollMs;
        if (remaining <= 0) {
            m.answer.clear();
            return false;
        }
    }
}

// Returns the number after the first ": ", up to the first non-digit: "+QFWRITE: 128,640" gives
// 128. A time-out gives 0, the same as a reported 0.
uint8_t WaitResponse_value(int timeout) {
    otamodem::Modem& m = otamodem::modem();
    int remaining = timeout;
    for (;;) {
        fuzzport::rig().run_until(fuzzport::rig().now() +
                                  otamodem::kPollMs * otamodem::kCyclesPerMs);
        otamodem::catch_up(m);
        const size_t at = m.answer.find(": ");
        if (at != std::string::npos) {
            const unsigned long v = std::strtoul(m.answer.c_str() + at + 2, nullptr, 10);
            m.answer.clear();
            // Only the low eight bits are kept, so 256 comes back as 0.
            return static_cast<uint8_t>(v);
        }
        remaining -= otamodem::kPollMs;
        if (remaining <= 0) {
            m.answer.clear();
            return 0;
        }
    }
}
