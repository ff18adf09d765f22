// MQTT downlink reception.
#include "mqttRecv.h"

#include <cstdio>
#include <cstring>

#include "ec800m.h"
#include "gd32f10x.h"
#include "log.h"
#include "main.h"
#include "usart.h"

ring_buffer mqttRecv;
MQTT_DROP_COUNTS mqtt_drops;
volatile uint8_t MODEM_BURST_ANSWER = 0U;
volatile uint8_t MODEM_BURSTS = 0U;

namespace {

// Ring format: the object's bytes, then a zero byte (a text never holds one). A member name of
// kMembers is stored as RING_CODE followed by its index + 2; a byte RING_CODE of the text itself
// as RING_CODE RING_CODE_LITERAL.
constexpr unsigned char RING_CODE = 0x01U;
constexpr unsigned char RING_CODE_LITERAL = 0x01U;
constexpr unsigned char RING_END = 0x00U;
const char* const kMembers[] = {
    "\"action\":\"", "\"identifier\":\"", "\"deviceId\":\"", "\"parameter\":", "\"messageId\":\"",
};
constexpr unsigned kMemberCount = sizeof kMembers / sizeof kMembers[0];

// The member name that starts at `p` (within `len` bytes), or kMemberCount.
unsigned member_at(const char* p, size_t len) {
    if (*p != '"') {
        return kMemberCount;
    }
    for (unsigned k = 0U; k < kMemberCount; ++k) {
        size_t n = strlen(kMembers[k]);
        if (n <= len && memcmp(p, kMembers[k], n) == 0) {
            return k;
        }
    }
    return kMemberCount;
}

// Appends `c` at the staged write index `*w`; false when the ring is full. The reader sees
// nothing of it until pW is set to the staged index.
bool stage(unsigned int* w, unsigned char c) {
    const unsigned int next = (*w + 1U) % BUFFER_SIZE;
    if (next == mqttRecv.pR) {
        return false;
    }
    mqttRecv.buffer[*w] = c;
    *w = next;
    return true;
}

// Queues one object whole, or counts it as dropped: its bytes are staged past pW and published
// only once the last one has found room.
void queue_object(const char* obj, size_t len) {
    if (len > MQTT_JSON_LEN - 1U) {
        mqtt_drops.too_long = mqtt_drops.too_long + 1U;
        return;
    }
    unsigned int w = mqttRecv.pW;
    bool room = true;
    for (size_t i = 0U; i < len && room;) {
        unsigned k = member_at(obj + i, len - i);
        if (k < kMemberCount) {
            room = stage(&w, RING_CODE) && stage(&w, static_cast<unsigned char>(k + 2U));
            i += strlen(kMembers[k]);
        } else {
            unsigned char c = static_cast<unsigned char>(obj[i]);
            room = stage(&w, c) && (c != RING_CODE || stage(&w, RING_CODE_LITERAL));
            ++i;
        }
    }
    if (!room || !stage(&w, RING_END)) {
        mqtt_drops.full = mqtt_drops.full + 1U;
        return;
    }
    mqttRecv.pW = w;
}

// One past the closing brace of the object that opens at `obj`, or null when `end` comes
// first. Braces inside strings (escapes included) do not count.
const char* object_end(const char* obj, const char* end) {
    unsigned depth = 0U;
    bool in_string = false;
    bool escaped = false;
    for (const char* p = obj; p < end; ++p) {
        char c = *p;
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0U) {
                return p + 1;
            }
        }
    }
    return nullptr;
}

// Queues every object of one message's payload [p, end), each to its own balanced closing
// brace; counts a payload without any. An empty one (the broker's copy of the clear of a
// retained message) holds no command and is no drop.
void queue_payload(const char* p, const char* end) {
    bool any = p == end;
    for (;;) {
        const char* obj = p;
        while (obj < end && *obj != '{') {
            ++obj;
        }
        if (obj == end) {
            break;
        }
        any = true;
        const char* e = object_end(obj, end);
        if (e == nullptr) {
            // The rest of the text belongs to this object: nothing further can be read.
            mqtt_drops.unclosed = mqtt_drops.unclosed + 1U;
            return;
        }
        queue_object(obj, static_cast<size_t>(e - obj));
        p = e;
    }
    if (!any) {
        mqtt_drops.no_object = mqtt_drops.no_object + 1U;
    }
}

// Notes how the latest burst (stored from the buffer's first byte) begins. A burst that begins
// with the echo of a command line is looked at after that line, which ends at its CR (a command
// line holds no other).
void note_answer(const char* text) {
    if (text[0] == 'A' && text[1] == 'T') {
        const char* cr = strchr(text, '\r');
        if (cr == nullptr) {
            return;
        }
        text = cr;
    }
    // Line ends and blanks before it; a line ends at any control character.
    while (*text != '\0' && static_cast<unsigned char>(*text) <= ' ') {
        ++text;
    }
    if (*text == '>') {
        MODEM_BURST_ANSWER = MODEM_BURST_ANSWER | MODEM_ANSWER_PROMPT;
    } else if (text[0] == 'O' && text[1] == 'K' && static_cast<unsigned char>(text[2]) < ' ') {
        MODEM_BURST_ANSWER = MODEM_BURST_ANSWER | MODEM_ANSWER_OK;
    } else {
        if (strncmp(text, "+CME ", 5) == 0) {
            text += 5;
        }
        if (strncmp(text, "ERROR", 5) == 0) {
            MODEM_BURST_ANSWER = MODEM_BURST_ANSWER | MODEM_ANSWER_ERROR;
        }
    }
}

// Queues the messages of every notice in `text` (`text_end` its end). The modem announces a
// message as +QMTRECV: <client>,<msgid>,"<topic>",<length>,"<payload>" (the length where the
// receive mode asks for it): a message whose length runs past what the buffer took is dropped
// whole and counted with its size. Without a length (a modem that refused to give it) the
// payload ends at the last quote that ends a line before the next notice, so that an empty one
// is empty and a prompt or an answer after it is seen.
void queue_messages(const char* text, const char* text_end) {
    for (const char* notice = strstr(text, "QMTRECV"); notice != nullptr;) {
        const char* topic = strchr(notice, '"');
        const char* p = topic != nullptr ? strstr(topic + 1, "\",") : nullptr;
        p = p != nullptr ? p + 2 : notice + 7;
        const char* end;
        if (*p >= '0' && *p <= '9') {
            uint32_t len = 0U;
            for (; *p >= '0' && *p <= '9'; ++p) {
                len = len > 99999999U ? len : len * 10U + static_cast<uint32_t>(*p - '0');
            }
            p += 2;  // ,"
            if (p > text_end || len > static_cast<uint32_t>(text_end - p)) {
                mqtt_drops.too_large = mqtt_drops.too_large + 1U;
                mqtt_drops.too_large_size = len;
                return;
            }
            end = p + len;
        } else {
            const char* next = strstr(p, "QMTRECV");
            end = next != nullptr ? next : text_end;
            p += *p == '"' ? 1 : 0;
            for (const char* q = end; q > p;) {
                if (*--q == '"' && q[1] == '\r') {
                    end = q;
                    break;
                }
            }
        }
        notice = strstr(end, "QMTRECV");
        // Notices may come between a command and its answer, in the same burst: the line after
        // the payload's closing quote is looked at as a burst's start is.
        if (end < text_end) {
            note_answer(end + 1);
        }
        queue_payload(p, end);
    }
}

}  // namespace

void Receive_MQTT_DataPack(void) {
    // UART0_RX_BUF keeps a zero byte past its last DMA-written byte, so the text always ends
    // inside the array.
    const char* text = reinterpret_cast<const char*>(UART0_RX_BUF);
    MODEM_BURSTS = MODEM_BURSTS + 1U;
    note_answer(text);
    if (strstr(text, "QMTRECV") != nullptr) {
        UART0_RX_MQTT_SUB_STAT = 1U;
        // One burst can carry several notices: every object is queued, none is lost to the
        // clear.
        queue_messages(text, text + strlen(text));
        Clear_DMA_Buffer();
    } else if (strstr(text, "QMTSTAT:") != nullptr) {
        if (EC800M_MQTT_LINK_UP != 0U) {
            // The modem's MQTT client has closed: start again from the modem's power-up.
            gateway_restart(RESTART_BROKER_LINK_LOST);
        }
        // No session was up (a connect that failed): the main loop tries again.
        if (EC800M_MQTT_STAT_IGNORED < 0xFFU) {
            EC800M_MQTT_STAT_IGNORED = EC800M_MQTT_STAT_IGNORED + 1U;
        }
    }
}

bool MQTT_BUFFER_READ(uint8_t* json) {
    if (mqttRecv.pR == mqttRecv.pW) {
        return false;
    }
    // The interrupt queues whole objects only, so an object that has begun is there in full.
    size_t n = 0U;
    unsigned char c = 0U;
    while (ring_buffer_read(&c, &mqttRecv) == 0 && c != RING_END) {
        if (c == RING_CODE && ring_buffer_read(&c, &mqttRecv) == 0 && c != RING_CODE_LITERAL) {
            unsigned k = static_cast<unsigned>(c) - 2U;
            size_t len = k < kMemberCount ? strlen(kMembers[k]) : 0U;
            if (n + len < MQTT_JSON_LEN) {
                memcpy(json + n, kMembers[k], len);
                n += len;
            }
        } else if (n + 1U < MQTT_JSON_LEN) {
            json[n++] = c;
        }
    }
    json[n] = '\0';
    return true;
}

void MQTT_REPORT_DROPS(void) {
    static uint32_t reported[6];
    // The reasons in the order of `counts`, one after the other.
    static const char kWhy[] =
        "queue full\0over 127 characters\0not closed\0restart\0no JSON object\0"
        "over the receive buffer, last %lu bytes";
    const uint32_t counts[6] = {mqtt_drops.full,    mqtt_drops.too_long,  mqtt_drops.unclosed,
                                mqtt_drops.restart, mqtt_drops.no_object, mqtt_drops.too_large};
    const char* reason = kWhy;
    for (unsigned k = 0U; k < 6U; ++k, reason += strlen(reason) + 1U) {
        const uint32_t n = counts[k] - reported[k];
        if (n != 0U) {
            char why[64];
            snprintf(why, sizeof why, reason,
                     static_cast<unsigned long>(mqtt_drops.too_large_size));
            LOG_PRINT(LOG_WARN, "%lu %s dropped: %s", static_cast<unsigned long>(n),
                      k < 4U ? "commands" : "messages", why);
            reported[k] = counts[k];
        }
    }
}

void MQTT_DROP_QUEUED(void) {
    __disable_irq();
    // Every queued object ends in the ring's only zero bytes.
    for (unsigned int i = mqttRecv.pR; i != mqttRecv.pW; i = (i + 1U) % BUFFER_SIZE) {
        if (mqttRecv.buffer[i] == RING_END) {
            mqtt_drops.restart = mqtt_drops.restart + 1U;
        }
    }
    MQTT_REPORT_DROPS();
}
