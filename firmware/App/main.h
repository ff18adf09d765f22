// Start-up and main loop.
#pragma once

#include <cstdint>

#include "device_message.h"

// Where the chip's 96-bit unique ID lies: three words.
#define UNIQUE_ID 0x1FFFF7E8U

// Identity strings written into the configuration record at start-up.
#define GATEWAYMODE "4G"
#define GATEWAYNAME "DTU"

// Reloads the free watchdog (the firmware never starts it; whatever ran before may have).
void task_fwdgt_reload(void);

// Writes the gateway identifier, "DT" and eight characters derived from the unique ID, with its
// terminator into `strId` (11 bytes).
void readID(char* strId);

// One pass of the main loop after its firmware-transfer service: waits `time` milliseconds in
// one-second slices (each blinks the LED, handles cloud commands, serves the firmware transfer
// and reloads the watchdog), then one acquisition cycle and one telemetry report.
void MQTT_Alarm_clock(uint32_t time, GATEWAY_PARAMS* gateway);

// Why the firmware restarts the chip itself. The reason and a count per reason are kept in the
// backup registers, which the chip keeps across a reset, so that the next start-up names them.
typedef enum {
    RESTART_NONE = 0,
    RESTART_BROKER_LINK_LOST = 1,  // the modem reported the MQTT session closed ("+QMTSTAT")
} RESTART_REASON;
[[noreturn]] void gateway_restart(RESTART_REASON reason);

// Waiting for the broker after a failed connection: the first new attempt this many seconds
// after the failure, each further wait twice the last, up to the cap.
#define MQTT_RETRY_FIRST_S 10U
#define MQTT_RETRY_MAX_S 300U
// Each chip adds a wait of its own, below this many milliseconds and fixed by its unique ID, to
// every wait for the broker and to the first connection after a restart for a lost broker link:
// gateways that lose one broker together then come back spread, not in the same second.
#define MQTT_JITTER_MS 2048U
// That wait, from the unique ID alone.
uint32_t mqtt_jitter_ms(void);

// Connects to the configured broker and subscribes to the command topic; true when both worked
// (EC800M_MQTT_LINK_UP is set then).
bool mqtt_link_connect(GATEWAY_PARAMS* gateway);
// From the main loop: when no session is up and the wait since the last failed attempt is over,
// tries again, with the watchdog reloaded around the attempt.
void mqtt_link_service(GATEWAY_PARAMS* gateway);
