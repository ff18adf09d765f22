// MQTT downlink reception.
#include "mqttRecv.h"

#include <cstring>

#include "ec800m.h"
#include "gd32f10x.h"
#include "main.h"
#include "usart.h"

ring_buffer mqttRecv;

// Object being assembled by MQTT_BUFFER_READ, kept between calls.
static uint8_t json_buf[MQTT_JSON_LEN];
static uint8_t json_len = 0U;

void Receive_MQTT_DataPack(void) {
    // UART0_RX_BUF keeps a zero byte past its last DMA-written byte, so the text always ends
    // inside the array.
    const char* text = reinterpret_cast<const char*>(UART0_RX_BUF);
    if (strstr(text, "QMTRECV") != nullptr) {
        UART0_RX_MQTT_SUB_STAT = 1U;
        // One burst can carry several notices: queue every object, each from a "{" to the
        // first "}" after it (or to the end of the text), so that none is lost to the clear.
        const char* p = strchr(text, '{');
        while (p != nullptr) {
            while (*p != '\0') {
                char c = *p++;
                ring_buffer_write(static_cast<unsigned char>(c), &mqttRecv);
                if (c == '}') {
                    break;
                }
            }
            p = strchr(p, '{');
        }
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
    bool json_start = false;
    bool found_json_end = false;
    unsigned char recv_data = 0U;

    while (ring_buffer_read(&recv_data, &mqttRecv) == 0) {
        if (recv_data == '{') {
            // An object restarts at every opening brace, also inside an unfinished one.
            json_start = true;
            json_len = 0U;
        }
        if (json_start) {
            if (json_len >= MQTT_JSON_LEN - 1U) {
                // No room left for this byte and a terminator: the object is too long to hand
                // over whole, so drop it and skip to the next "{".
                memset(json_buf, 0, sizeof(json_buf));
                json_len = 0U;
                json_start = false;
                continue;
            }
            json_buf[json_len++] = recv_data;
            if (recv_data == '}') {
                found_json_end = true;
                json_buf[json_len] = 0U;
                memcpy(json, json_buf, json_len + 1U);
                memset(json_buf, 0, sizeof(json_buf));
                json_len = 0U;
                json_start = false;
            }
        }
        if (found_json_end) {
            break;
        }
    }
    return found_json_end;
}
