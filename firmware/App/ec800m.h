// The EC800M modem link: the AT command channel on USART0, power-up and data bearer, the
// configuration download over HTTP and the MQTT session with its publish dialogue.
//
// Every dialogue is a fixed sequence of EC800MSendCmd and a wait for an expected text in the
// modem receive buffer (UART0_RX_BUF), polled every 50 ms. Nothing here keeps state between
// calls; the results say only whether the awaited text was seen.
#pragma once

#include <cstdint>

// Download buffer for the configuration file and its trailer.
#define BufferSize 0xB800
// The largest configuration document the download takes: the buffer keeps its last byte zero,
// and the modem's burst holds "\r\nCONNECT\r\n", the file, "\r\n+QFDWL: " and the file's
// length (five digits at most) with a comma and a checksum of up to four hexadecimal digits.
#define HTTP_DOWNLOAD_FRAMING (11 + 2 + 8 + 5 + 1 + 4)
#define HTTP_DOCUMENT_MAX (BufferSize - 1 - HTTP_DOWNLOAD_FRAMING)

// Keep-alive interval, in seconds, that the start-up passes to ConnectMQTTSever.
#define MQTT_KEEPALIVE_S 60

// Sends exactly `len` bytes of `buf` on USART0, one byte per transmit-buffer-empty wait.
void EC800MSendCmd(const char* buf, uint16_t len);
// True when `expectStr` stands in the modem receive buffer at one of the looks made every 50 ms
// within `timeout` ms (at least one look; a negative time-out waits without limit).
bool WaitResponse(const char* expectStr, int timeout);
// Waits like WaitResponse for a burst holding ": " and returns the decimal number after it,
// truncated to 8 bits; 0 on time-out.
uint8_t WaitResponse_value(int timeout);

void EC800MPwoerOn(void);
void EC800MWaitReady(void);
void EC800MSetPDP(void);

// Fetches the configuration document into a heap buffer, verifies it and hands it to the parser;
// falls back to the copy of "http.txt" the modem kept. The modem DMA targets UART0_RX_BUF again
// on return.
void http_load_config(uint8_t* httpURL);
bool EC800MGetUrl(char* url, char* dmaBuffer, uint32_t bufferSize);
bool WaitForUpData(char* dmaBuffer);
void extract_data_from_buffer(const char* buffer, uint32_t* len_ptr, uint16_t* checkCode_ptr);
uint16_t checksum(const char* str, uint16_t len);

// True when the broker accepted the connection ("QMTCONN: 0,0,0" seen).
bool ConnectMQTTSever(uint8_t* host, uint16_t port, uint8_t keepalive, uint8_t* clientid);
// True when the modem took the subscription ("OK" seen).
bool MQTTSubTopic(uint8_t* commandTopic);

// Set while the MQTT session is up (connected and subscribed), by the start-up and the main
// loop's later attempts. The modem's "+QMTSTAT" notice restarts the chip only while it is set: a
// client that never came up has no link to lose, and the main loop tries again instead.
extern volatile uint8_t EC800M_MQTT_LINK_UP;
// "+QMTSTAT" notices that came while the session was not up (the main loop logs them).
extern volatile uint8_t EC800M_MQTT_STAT_IGNORED;

// The forms of the publish dialogue. All send the payload only after the modem's data prompt.
// Bit 0: the modem's "OK" after the payload is awaited; bit 1: the retain flag.
typedef enum {
    // Telemetry report: nothing is awaited after the payload.
    EC800M_PUBLISH_TELEMETRY = 0,
    // Command reply.
    EC800M_PUBLISH_REPLY = 1,
    // As a reply, retained: an empty payload clears the message the broker retains on the topic.
    EC800M_PUBLISH_CLEAR = 3,
} EC800M_PUBLISH_KIND;

// Announces `payload` (NUL-terminated) on `topic` to the modem's MQTT client 0 at QoS 0 and,
// once the modem prompts for it, sends it. The prompt may stand behind message notices: the wait
// ends 1000 ms after the modem's last burst, within 5 s. Returns true when the payload went out;
// false when the command line cannot be formed safely (a topic holding CR, LF or a double quote,
// or one too long for the 200-character command), or when the modem answered ERROR or fell quiet
// without a prompt: then no payload byte is sent, and the loss is logged. A modem still sending
// at 5 s without an answer restarts the gateway (it may yet enter its data phase); the commands
// still queued then are counted and logged as dropped first.
bool EC800MPublish(const char* topic, const char* payload, EC800M_PUBLISH_KIND kind);

// Whether `text` may stand between the quotes of an AT command line: no CR, LF or double quote.
bool EC800MTextIsSafe(const char* text);
