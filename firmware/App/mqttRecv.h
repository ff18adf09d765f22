// MQTT downlink reception: the modem's "QMTRECV" notices are taken out of the modem receive
// buffer at interrupt time, their JSON objects queued in the ring mqttRecv, and the main loop
// takes one complete object at a time out of it.
//
// The ring holds whole objects only, each followed by a zero byte. The member names every
// command carries are stored as two-byte codes, so that a realistic burst of commands fits the
// ring; the reader gives back the text exactly as it came.
#pragma once

#include <cstdint>

#include "ring_buffer.h"

// Room for one object and its terminator, for MQTT_BUFFER_READ's caller: an object of more than
// MQTT_JSON_LEN - 1 characters is not queued.
#define MQTT_JSON_LEN 128

// Written only by the USART0 idle-line interrupt, read only by the main loop.
extern ring_buffer mqttRecv;

// Messages the interrupt could not queue, by reason. Only the interrupt writes them; the main
// loop reports the growth since its last look (MQTT_REPORT_DROPS).
struct MQTT_DROP_COUNTS {
    volatile uint32_t full;       // no room left in the ring
    volatile uint32_t too_long;   // more than MQTT_JSON_LEN - 1 characters
    volatile uint32_t unclosed;   // the object does not end within the burst
    volatile uint32_t restart;    // queued when the gateway restarted
    volatile uint32_t no_object;  // a notice that carries no JSON object
    // Messages longer than the modem receive buffer took whole, and the size of the last one.
    volatile uint32_t too_large;
    volatile uint32_t too_large_size;
};
extern MQTT_DROP_COUNTS mqtt_drops;

// How the latest modem burst begins (or the line after one of its notices), for the publish
// dialogue: set by the idle-line interrupt
// (bits are only ever added), cleared by the dialogue before it sends. Each burst is stored from
// the buffer's first byte, so the interrupt sees every burst's start even when a later burst
// overwrites it or a message notice clears the buffer before the main loop looks.
#define MODEM_ANSWER_PROMPT 0x01U  // the data prompt ">"
#define MODEM_ANSWER_OK 0x02U      // "OK"
#define MODEM_ANSWER_ERROR 0x04U   // "ERROR" or "+CME ERROR"
extern volatile uint8_t MODEM_BURST_ANSWER;
// Bursts the modem has sent (wrapping; only the interrupt writes it): a dialogue that sees it
// move knows the modem is alive and its output still queued.
extern volatile uint8_t MODEM_BURSTS;

// Runs in the USART0 idle-line interrupt after every burst: notes how the burst begins (above),
// queues the objects of a burst that carries a "QMTRECV" notice and clears the modem buffer;
// resets the chip on "QMTSTAT:" (the MQTT link changed state); leaves any other text to the AT
// dialogue in progress.
void Receive_MQTT_DataPack(void);

// Writes the next queued object, NUL-terminated, into `json` (MQTT_JSON_LEN bytes) and returns
// true; returns false, leaving `json` alone, when the ring holds none.
bool MQTT_BUFFER_READ(uint8_t* json);

// Logs every message dropped since the last call, one line per reason with the count.
void MQTT_REPORT_DROPS(void);
// Before a restart: stops the queue (interrupts off), counts what it holds as dropped and logs
// every drop not yet logged.
void MQTT_DROP_QUEUED(void);
