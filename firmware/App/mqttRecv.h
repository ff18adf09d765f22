// MQTT downlink reception: the modem's "QMTRECV" notices are taken out of the modem receive
// buffer at interrupt time, their JSON objects queued in the ring mqttRecv, and the main loop
// takes one complete object at a time out of it.
#pragma once

#include <cstdint>

#include "ring_buffer.h"

// Room for one object and its terminator, for MQTT_BUFFER_READ's caller.
#define MQTT_JSON_LEN 128

// Written only by the USART0 idle-line interrupt, read only by the main loop.
extern ring_buffer mqttRecv;

// Runs in the USART0 idle-line interrupt after every burst: queues the objects of a burst that
// carries a "QMTRECV" notice and clears the modem buffer; resets the chip on "QMTSTAT:" (the MQTT
// link changed state); leaves any other text to the AT dialogue in progress.
void Receive_MQTT_DataPack(void);

// Writes the next complete object, NUL-terminated, into `json` (MQTT_JSON_LEN bytes) and returns
// true; returns false when the ring ran empty first. An object longer than MQTT_JSON_LEN - 1
// characters cannot be held: it is dropped whole and reading goes on with the next "{".
bool MQTT_BUFFER_READ(uint8_t* json);
