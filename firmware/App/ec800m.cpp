// The EC800M modem link (see ec800m.h).
#include "ec800m.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_message.h"
#include "gd32f10x.h"
#include "log.h"
#include "main.h"
#include "mqttRecv.h"
#include "systick.h"
#include "usart.h"

namespace {

// Poll period of the waiting operations.
constexpr int POLL_MS = 50;
// The publish dialogue looks for the modem's prompt and answer this often, and gives up on one
// once the modem has been quiet this long. While the modem keeps sending (notices queued ahead of
// the answer), the wait goes on up to PUBLISH_STREAM_MS: fourteen full receive buffers of notices
// at 115200 baud (4096 bytes take 356 ms each), beyond what the modem is seen to queue.
constexpr int PUBLISH_POLL_MS = 10;
constexpr int PUBLISH_ANSWER_MS = 1000;
constexpr int PUBLISH_STREAM_MS = 5000;
// What the wait returns when it reached PUBLISH_STREAM_MS with the modem still sending.
constexpr uint8_t ANSWER_STILL_SENDING = 0x80U;

// The modem receive text: UART0_RX_BUF keeps a zero byte past the last one the DMA writes, so
// the text always ends inside the array.
const char* rx_text(void) {
    return reinterpret_cast<const char*>(UART0_RX_BUF);
}

// Decimal conversion as atoi does it (leading blanks, a sign, digits up to the first other
// character, the text's end among them).
int32_t parse_int(const char* p) {
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') {
        p++;
    }
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    // Wrapping arithmetic: only the low 8 bits are used.
    return static_cast<int32_t>(negative ? 0u - value : value);
}

void send_text(const char* text) {
    EC800MSendCmd(text, static_cast<uint16_t>(strlen(text)));
}

// Formats an AT command into `out`; false when it does not fit (a cut line would lack its end).
bool format_cmd(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool format_cmd(char* out, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(out, size, fmt, ap);
    va_end(ap);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Zeroes the download buffer and points the modem receive DMA at it: stale bytes of an earlier
// transfer can then neither complete a short file nor extend its text. The DMA may fill all but
// the last byte, which stays zero, so the text that the trailer search and the parser read
// always ends inside the buffer.
void retarget_download(char* dmaBuffer, uint32_t bufferSize) {
    memset(dmaBuffer, 0, bufferSize);
    dma_config_change(dmaBuffer, bufferSize - 1u);
}

// Start of a `len`-byte file that ends at the CR LF before `trailer` and follows the modem's
// "CONNECT" line directly, or null when the bytes around it are not laid out that way.
char* file_after_connect(char* buffer, char* trailer, uint32_t len) {
    static const char kConnect[] = "CONNECT\r\n";
    const uint32_t connect_len = sizeof kConnect - 1u;
    const uint32_t before = static_cast<uint32_t>(trailer - buffer);
    if (before < 2u || trailer[-2] != '\r' || trailer[-1] != '\n') {
        return nullptr;
    }
    const uint32_t end = before - 2u;
    if (len > end || end - len < connect_len) {
        return nullptr;
    }
    char* file = buffer + (end - len);
    if (memcmp(file - connect_len, kConnect, connect_len) != 0) {
        return nullptr;
    }
    return file;
}

}  // namespace

bool EC800MTextIsSafe(const char* text) {
    if (text == nullptr) {
        return false;
    }
    for (const char* p = text; *p != 0; p++) {
        if (*p == '\r' || *p == '\n' || *p == '"') {
            return false;
        }
    }
    return true;
}

void EC800MSendCmd(const char* buf, uint16_t len) {
    for (uint16_t i = 0; i < len; i++) {
        usart_data_transmit(USART0, static_cast<uint8_t>(buf[i]));
        while (RESET == usart_flag_get(USART0, USART_FLAG_TBE)) {
            gd32_wait_hint();
        }
    }
}

namespace {

// Looks for `needle` in each burst, every POLL_MS, for up to `timeout` ms (at least one look;
// negative: without limit); where it stands in the receive text, or null on time-out.
const char* wait_for(const char* needle, int timeout) {
    for (int remaining = timeout;; remaining -= POLL_MS) {
        delay_1ms(POLL_MS);
        if (UART0_RX_STAT != 0) {
            UART0_RX_STAT = 0;
            const char* at = strstr(rx_text(), needle);
            if (at != nullptr) {
                return at;
            }
        }
        if (timeout >= 0 && remaining <= POLL_MS) {
            return nullptr;
        }
    }
}

}  // namespace

bool WaitResponse(const char* expectStr, int timeout) {
    const bool seen = wait_for(expectStr, timeout) != nullptr;
    Clear_DMA_Buffer();
    return seen;
}

uint8_t WaitResponse_value(int timeout) {
    const char* at = wait_for(": ", timeout);
    const int32_t value = at != nullptr ? parse_int(at + 2) : 0;
    Clear_DMA_Buffer();
    return static_cast<uint8_t>(value);
}

void EC800MPwoerOn(void) {
    rcu_periph_clock_enable(RCU_GPIOD);
    gpio_init(GPIOD, GPIO_MODE_OUT_PP, GPIO_OSPEED_50MHZ, GPIO_PIN_2);
    gpio_bit_set(GPIOD, GPIO_PIN_2);
    delay_1ms(5000);
    gd_pull_EC800M_pwr_up();
    gd_pull_EC800M_rst_down();
    delay_1ms(50);
    gd_pull_EC800M_pwr_down();
    delay_1ms(320);
    gd_pull_EC800M_rst_up();
    delay_1ms(800);
    gd_pull_EC800M_pwr_up();
}

void EC800MWaitReady(void) {
    WaitResponse("RDY", 0);
}

// One step of the data bearer's and the download's dialogues: 200 ms after the last, `cmd`,
// then the wait for `expect`.
static bool step(const char* cmd, const char* expect, int timeout) {
    delay_1ms(200);
    send_text(cmd);
    return WaitResponse(expect, timeout);
}

// Points the modem receive DMA at the download buffer and asks for the file: the modem sends it
// within `wait` ms.
static void request_file(char* dmaBuffer, uint32_t bufferSize, uint32_t wait) {
    retarget_download(dmaBuffer, bufferSize);
    delay_1ms(1000);
    send_text("AT+QFDWL=http.txt\r\n");
    delay_1ms(wait);
}

void EC800MSetPDP(void) {
    step("AT+QICSGP=1,1,\"CTNET\",\"\",\"\",1\r\n", "OK", 1000);
    step("AT+QIACT=1\r\n", "OK", 1000);
    delay_1ms(200);
}

uint16_t checksum(const char* str, uint16_t len) {
    const bool odd = (len & 1u) != 0;
    if (odd) {
        len--;
    }
    uint16_t sum = 0;
    for (uint16_t i = 0; i < len; i += 2) {
        const uint16_t hi = static_cast<uint8_t>(str[i]);
        const uint16_t lo = static_cast<uint8_t>(str[i + 1]);
        sum ^= static_cast<uint16_t>((hi << 8) | lo);
    }
    if (odd) {
        sum ^= static_cast<uint16_t>(static_cast<uint8_t>(str[len]) << 8);
    }
    return sum;
}

void extract_data_from_buffer(const char* buffer, uint32_t* len_ptr, uint16_t* checkCode_ptr) {
    const char* p = strstr(buffer, "+QFDWL:");
    if (p == nullptr) {
        return;
    }
    p += 7;
    // The blank after the colon; stepping over it blindly could pass the end of the text.
    if (*p != 0) {
        p++;
    }
    uint32_t len = 0;
    while (*p >= '0' && *p <= '9') {
        len = len * 10u + static_cast<uint32_t>(*p - '0');
        p++;
    }
    // The comma must be on the trailer line itself; older bytes further on belong to nothing.
    while (*p != 0 && *p != ',' && *p != '\r' && *p != '\n') {
        p++;
    }
    if (*p != ',') {
        return;
    }
    p++;
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    uint16_t code = 0;
    for (;; p++) {
        uint16_t digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<uint16_t>(*p - '0');
        } else if (*p >= 'a' && *p <= 'f') {
            digit = static_cast<uint16_t>(*p - 'a' + 10);
        } else if (*p >= 'A' && *p <= 'F') {
            digit = static_cast<uint16_t>(*p - 'A' + 10);
        } else {
            break;
        }
        code = static_cast<uint16_t>((code << 4) | digit);
    }
    *len_ptr = len;
    *checkCode_ptr = code;
}

bool WaitForUpData(char* dmaBuffer) {
    if (UART0_RX_STAT == 0) {
        return false;
    }
    UART0_RX_STAT = 0;
    // No trailer leaves the outputs untouched: a length no file can have tells.
    uint32_t len = UINT32_MAX;
    uint16_t checkCode = 0;
    extract_data_from_buffer(dmaBuffer, &len, &checkCode);
    if (len == UINT32_MAX) {
        return false;
    }
    // The file precedes its trailer: a length that reaches into the trailer or beyond what was
    // received is a broken transfer, and the checksum must not read past it.
    char* trailer = strstr(dmaBuffer, "+QFDWL:");
    const uint32_t available = static_cast<uint32_t>(trailer - dmaBuffer);
    if (len > available || len > 0xFFFFu) {
        return false;
    }
    char* file = dmaBuffer;
    if (checksum(file, static_cast<uint16_t>(len)) != checkCode) {
        // The modem may send the file straight after its "CONNECT" line, without a pause that
        // ends the burst; the file then stands between that line and the CR LF before the
        // trailer.
        file = file_after_connect(dmaBuffer, trailer, len);
        if (file == nullptr || checksum(file, static_cast<uint16_t>(len)) != checkCode) {
            return false;
        }
    }
    // The parser reads the verified file only, not the trailer and the modem's lines after it.
    file[len] = 0;
    addGatewayParams(file);
    return true;
}

bool EC800MGetUrl(char* url, char* dmaBuffer, uint32_t bufferSize) {
    char cmd[32];
    const size_t url_len = strlen(url);
    format_cmd(cmd, sizeof cmd, "AT+QHTTPURL=%d\r\n", static_cast<int>(url_len));
    send_text(cmd);
    WaitResponse("CONNECT", 100);

    // The URL itself, without a line end.
    if (!step(url, "OK", 5000) || !step("AT+QHTTPGET=100\r\n", "QHTTPGET:", 5000) ||
        !step("AT+QHTTPREADFILE=\"UFS:http.txt\",80\r\n", "QHTTPREADFILE:", 5000)) {
        return false;
    }
    delay_1ms(1000);
    request_file(dmaBuffer, bufferSize, 6000);
    return true;
}

void http_load_config(uint8_t* httpURL) {
    char* dmabuffer = static_cast<char*>(malloc(BufferSize));
    if (dmabuffer == nullptr) {
        // No room for the download: the start-up goes on without a configuration, as it does
        // when no document passes its check.
        return;
    }
    memset(dmabuffer, 0, BufferSize);
    char* url = reinterpret_cast<char*>(httpURL);
    for (;;) {
        if (EC800MGetUrl(url, dmabuffer, BufferSize)) {
            if (WaitForUpData(dmabuffer)) {
                break;
            }
        } else {
            request_file(dmabuffer, BufferSize, 3000);
            WaitForUpData(dmabuffer);
            break;
        }
    }
    dma_config();
    free(dmabuffer);
}

volatile uint8_t EC800M_MQTT_LINK_UP = 0U;
volatile uint8_t EC800M_MQTT_STAT_IGNORED = 0U;

// Sends `cmd` until `expect` answers it within a second, three times at most.
static bool send_tries(const char* cmd, const char* expect) {
    for (int i = 0; i < 3; i++) {
        send_text(cmd);
        if (WaitResponse(expect, 1000)) {
            return true;
        }
    }
    return false;
}

bool ConnectMQTTSever(uint8_t* host, uint16_t port, uint8_t keepalive, uint8_t* clientid) {
    char cmd[150];
    send_text("AT+QMTDISC=0\r\n");
    send_text("AT+QMTCFG=\"version\",0,4\r\n");
    WaitResponse("OK", 100);
    // Each message notice carries the payload's length: a message the receive buffer cannot
    // hold whole is recognised as such and dropped whole. A modem may refuse (the manual allows
    // ERROR): its notices are framed without the length all the same, but a message longer than
    // the buffer is then cut, not dropped whole; the log says so at each connection.
    send_text("AT+QMTCFG=\"recv/mode\",0,0,1\r\n");
    if (WaitResponse("ERROR", 100)) {
        LOG_PRINT(LOG_WARN, "modem refused recv/mode");
    }
    format_cmd(cmd, sizeof cmd, "AT+QMTCFG=\"qmtping\",0,%d\r\n", keepalive);
    send_text(cmd);
    WaitResponse("OK", 0);

    const char* host_text = reinterpret_cast<const char*>(host);
    if (!EC800MTextIsSafe(host_text) ||
        !format_cmd(cmd, sizeof cmd, "AT+QMTOPEN=0,\"%s\",%d\r\n", host_text, port)) {
        return false;
    }
    if (!send_tries(cmd, "QMTOPEN: 0,0")) {
        return false;
    }

    // The client identifier, an empty user name and an empty password.
    const char* id_text = reinterpret_cast<const char*>(clientid);
    return EC800MTextIsSafe(id_text) &&
           format_cmd(cmd, sizeof cmd, "AT+QMTCONN=0,\"%s\",\"\",\"\"\r\n", id_text) &&
           send_tries(cmd, "QMTCONN: 0,0,0");
}

bool MQTTSubTopic(uint8_t* commandTopic) {
    char AT_SUB[100];
    const char* topic = reinterpret_cast<const char*>(commandTopic);
    if (!EC800MTextIsSafe(topic) ||
        !format_cmd(AT_SUB, sizeof AT_SUB, "AT+QMTSUB=0,1,\"%s\",0\r\n", topic)) {
        return false;
    }
    return send_tries(AT_SUB, "OK");
}

// Empties the modem receive buffer unless a burst is arriving right now: the clear would wipe
// that burst's first bytes (a message notice among them) before the idle-line interrupt sees
// them, and the text would then end before it began. The receive channel's count is whole
// between bursts.
static void clear_rx_between_bursts(void) {
    if (dma_transfer_number_get(DMA0, DMA_CH4) == UART0_RX_LEN) {
        Clear_DMA_Buffer();
        UART0_RX_STAT = 0;
    }
}

// Waits, looking every PUBLISH_POLL_MS, for one of `answers` (MODEM_ANSWER_*); returns the bits
// seen, 0 once the modem has been quiet for PUBLISH_ANSWER_MS, ANSWER_STILL_SENDING when it is
// still sending at PUBLISH_STREAM_MS.
static uint8_t wait_burst_answer(uint8_t answers) {
    uint8_t bursts = MODEM_BURSTS;
    int quiet_end = PUBLISH_ANSWER_MS;
    for (int waited = PUBLISH_POLL_MS;; waited += PUBLISH_POLL_MS) {
        delay_1ms(PUBLISH_POLL_MS);
        const uint8_t seen = MODEM_BURST_ANSWER & answers;
        if (seen != 0U) {
            return seen;
        }
        if (bursts != MODEM_BURSTS) {
            bursts = MODEM_BURSTS;
            quiet_end = waited + PUBLISH_ANSWER_MS;
        }
        if (waited >= quiet_end) {
            return 0U;
        }
        if (waited >= PUBLISH_STREAM_MS) {
            return ANSWER_STILL_SENDING;
        }
    }
}

bool EC800MPublish(const char* topic, const char* payload, EC800M_PUBLISH_KIND kind) {
    char mqtt_publish[200];
    const size_t len = strlen(payload);
    if (!EC800MTextIsSafe(topic) || len > 0xFFFFu ||
        !format_cmd(mqtt_publish, sizeof mqtt_publish, "AT+QMTPUBEX=0,0,0,%d,\"%s\",%d\r\n",
                    kind >> 1, topic, static_cast<int>(len))) {
        return false;
    }
    // The prompt counts only after the echoed command line, whatever the topic holds (the
    // interrupt looks at each burst as it ends, after the echo's CR when the burst carries it). The
    // payload goes out only once the modem has prompted for it; after an "ERROR", or when no prompt
    // comes, the modem is not taking data and would read the payload as command text.
    MODEM_BURST_ANSWER = 0U;
    send_text(mqtt_publish);
    const uint8_t answer = wait_burst_answer(MODEM_ANSWER_PROMPT | MODEM_ANSWER_ERROR);
    bool sent = false;
    if ((answer & MODEM_ANSWER_PROMPT) != 0U) {
        MODEM_BURST_ANSWER = 0U;
        EC800MSendCmd(payload, static_cast<uint16_t>(len));
        sent = true;
        if (kind != EC800M_PUBLISH_TELEMETRY) {
            wait_burst_answer(MODEM_ANSWER_OK | MODEM_ANSWER_ERROR);
        }
    }
    // What the dialogue left in the receive buffer must not answer a later wait.
    clear_rx_between_bursts();
    if (!sent) {
        LOG_PRINT(LOG_WARN, "publish of %u bytes not sent: %s", static_cast<unsigned>(len),
                  (answer & MODEM_ANSWER_ERROR) != 0U ? "refused" : "no prompt");
        // A modem gone quiet without prompting has no prompt queued and takes no data. One still
        // sending may prompt yet and would then read the next command line as the payload's
        // bytes; no way to end its data phase is documented, and bytes sent to fill it would be
        // read as a command if it had refused instead. Its restart ends the phase either way.
        if (answer == ANSWER_STILL_SENDING) {
            MQTT_DROP_QUEUED();
            gateway_restart(RESTART_BROKER_LINK_LOST);
        }
    }
    return sent;
}
