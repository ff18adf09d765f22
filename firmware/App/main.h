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
