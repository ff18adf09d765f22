// Start-up and main loop of the gateway.
#include "main.h"

#include <cstdio>
#include <cstring>

#include "dlt645_port.h"
#include "ec800m.h"
#include "gd32f10x.h"
#include "key.h"
#include "led.h"
#include "log.h"
#include "mmodbus.h"
#include "mqttRecv.h"
#include "otaEvent.h"
#include "parseDeviceMessage.h"
#include "systick.h"
#include "usart.h"

// The identifier's alphabet: a sum of three nibbles (0..45) indexes it.
static const char hex_table[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";

// The configuration URL: "http://" + host + ":8082/iot/transmit/getTransmitConfig/" + identifier.
#define HTTP_URL_LEN 100U
#define GATEWAY_ID_LEN 24U
static_assert(sizeof(CONFIG_SERVER_HOST) - 1U <= 45U,
              "CONFIG_SERVER_HOST must keep the configuration URL within its buffer");

void task_fwdgt_reload(void) {
    fwdgt_write_enable();
    fwdgt_counter_reload();
}

void readID(char* strId) {
    uint32_t CpuID1 = REG32(UNIQUE_ID);
    uint32_t CpuID2 = REG32(UNIQUE_ID + 4U);
    uint32_t CpuID3 = REG32(UNIQUE_ID + 8U);
    strId[0] = 'D';
    strId[1] = 'T';
    for (unsigned k = 0U; k < 4U; ++k) {
        uint32_t b1 = (CpuID1 >> (8U * k)) & 0xFFU;
        uint32_t b2 = (CpuID2 >> (8U * k)) & 0xFFU;
        uint32_t b3 = (CpuID3 >> (8U * k)) & 0xFFU;
        strId[2U + 2U * k] = hex_table[(b1 >> 4) + (b2 >> 4) + (b3 >> 4)];
        strId[3U + 2U * k] = hex_table[(b1 & 0xFU) + (b2 & 0xFU) + (b3 & 0xFU)];
    }
    strId[10] = '\0';
}

static void write_identity(GATEWAY_PARAMS* gateway, const char* id) {
    memcpy(gateway->gatewayId, id, sizeof gateway->gatewayId);
    memset(gateway->gatewayMode, 0, sizeof gateway->gatewayMode);
    memcpy(gateway->gatewayMode, GATEWAYMODE, sizeof GATEWAYMODE);
    memset(gateway->gateName, 0, sizeof gateway->gateName);
    memcpy(gateway->gateName, GATEWAYNAME, sizeof GATEWAYNAME);
}

// --- restart record ------------------------------------------------------------------------------

// Backup registers of the restart record; the record counts only when the first holds the magic
// value (the registers come up zero at power-on).
#define RESTART_MAGIC 0x6A7EU
#define RESTART_REG_MAGIC BKP_DATA_0
#define RESTART_REG_REASON BKP_DATA_1
#define RESTART_REG_BROKER_LOST BKP_DATA_2
#define RESTART_REG_WATCHDOG BKP_DATA_3

static void restart_count(bkp_data_register_enum reg) {
    const uint16_t n = bkp_read_data(reg);
    if (n != 0xFFFFU) {
        bkp_write_data(reg, static_cast<uint16_t>(n + 1U));
    }
}

void gateway_restart(RESTART_REASON reason) {
    bkp_write_data(RESTART_REG_REASON, static_cast<uint16_t>(reason));
    if (reason == RESTART_BROKER_LINK_LOST) {
        restart_count(RESTART_REG_BROKER_LOST);
    }
    NVIC_SystemReset();
}

// Opens the record (and the backup registers for writing, until the next reset) and logs why
// this start happened, from the chip's reset flags and the reason the firmware left.
static void restart_record_start(void) {
    rcu_periph_clock_enable(RCU_BKPI);
    rcu_periph_clock_enable(RCU_PMU);
    pmu_backup_write_enable();
    if (bkp_read_data(RESTART_REG_MAGIC) != RESTART_MAGIC) {
        bkp_write_data(RESTART_REG_REASON, RESTART_NONE);
        bkp_write_data(RESTART_REG_BROKER_LOST, 0U);
        bkp_write_data(RESTART_REG_WATCHDOG, 0U);
        bkp_write_data(RESTART_REG_MAGIC, RESTART_MAGIC);
    }
    const uint32_t flags = RCU_RSTSCK;
    const uint16_t reason = bkp_read_data(RESTART_REG_REASON);
    const char* cause = "an unknown reset";
    if ((flags & RCU_RSTSCK_FWDGTRSTF) != 0U) {
        cause = "a watchdog reset";
        restart_count(RESTART_REG_WATCHDOG);
    } else if ((flags & RCU_RSTSCK_SWRSTF) != 0U) {
        cause = reason == RESTART_BROKER_LINK_LOST ? "a restart for the lost broker link (+QMTSTAT)"
                                                   : "a software restart (key or firmware update)";
    } else if ((flags & RCU_RSTSCK_PORRSTF) != 0U) {
        cause = "power-on";
    } else if ((flags & RCU_RSTSCK_EPRSTF) != 0U) {
        cause = "the reset pin";
    }
    LOG_PRINT(LOG_INFO,
              "start-up after %s; restarts for a lost broker link: %u, watchdog resets: %u", cause,
              static_cast<unsigned>(bkp_read_data(RESTART_REG_BROKER_LOST)),
              static_cast<unsigned>(bkp_read_data(RESTART_REG_WATCHDOG)));
    bkp_write_data(RESTART_REG_REASON, RESTART_NONE);
    RCU_RSTSCK = RCU_RSTSCK | RCU_RSTSCK_RSTFC;
}

// --- MQTT session -------------------------------------------------------------------------------

// Failed attempts in a row, the wait in force after the last one, and when it failed.
static uint32_t mqtt_failures = 0U;
static uint32_t mqtt_wait_s = 0U;
static int32_t mqtt_failed_at = 0;
// Acquisition cycles whose telemetry could not be published since the start-up.
static uint32_t telemetry_unpublished = 0U;

bool mqtt_link_connect(GATEWAY_PARAMS* gateway) {
    EC800M_MQTT_LINK_UP = 0U;
    // Both steps run, as at every start-up, whatever the first gave.
    const bool connected =
        ConnectMQTTSever(gateway->host, gateway->port, MQTT_KEEPALIVE_S, gateway->deviceId);
    const bool subscribed = MQTTSubTopic(gateway->commandTopic);
    if (connected && subscribed) {
        EC800M_MQTT_LINK_UP = 1U;
        if (mqtt_failures != 0U) {
            LOG_PRINT(LOG_INFO, "connected to the broker after %lu failed attempts",
                      static_cast<unsigned long>(mqtt_failures));
        }
        mqtt_failures = 0U;
        return true;
    }
    mqtt_failures++;
    mqtt_wait_s = mqtt_failures == 1U ? MQTT_RETRY_FIRST_S : mqtt_wait_s * 2U;
    if (mqtt_wait_s > MQTT_RETRY_MAX_S) {
        mqtt_wait_s = MQTT_RETRY_MAX_S;
    }
    mqtt_failed_at = gettick();
    LOG_PRINT(LOG_WARN, "waiting for the broker %s:%u: attempt %lu failed (%s), next in %lu s",
              reinterpret_cast<const char*>(gateway->host), static_cast<unsigned>(gateway->port),
              static_cast<unsigned long>(mqtt_failures), connected ? "subscribe" : "connect",
              static_cast<unsigned long>(mqtt_wait_s));
    return false;
}

void mqtt_link_service(GATEWAY_PARAMS* gateway) {
    if (EC800M_MQTT_STAT_IGNORED != 0U) {
        EC800M_MQTT_STAT_IGNORED = 0U;
        LOG_PRINT(LOG_INFO, "the modem closed its MQTT client (+QMTSTAT) while no session was up");
    }
    if (EC800M_MQTT_LINK_UP != 0U ||
        tick_elapsed(mqtt_failed_at, gettick()) < mqtt_wait_s * 1000U) {
        return;
    }
    task_fwdgt_reload();
    mqtt_link_connect(gateway);
    task_fwdgt_reload();
}

// The telemetry of one acquisition cycle, or a count and a log line when no session is up to
// carry it.
static void publish_telemetry(void) {
    if (EC800M_MQTT_LINK_UP != 0U) {
        MQTTPublish();
        return;
    }
    telemetry_unpublished++;
    LOG_PRINT(LOG_WARN, "telemetry not published: no broker session (%lu since the start-up)",
              static_cast<unsigned long>(telemetry_unpublished));
}

void MQTT_Alarm_clock(uint32_t time, GATEWAY_PARAMS* gateway) {
    // With no configuration there is nothing to acquire: a pass is one slice, so the loop keeps
    // a pace of one pass a second, blinks and serves the maintenance port and the watchdog.
    if (time == 0U && gateway->device_params == nullptr) {
        time = 1000U;
    }
    if (time == 0U) {
        mqtt_link_service(gateway);
    }
    // Milliseconds of the interval counted so far. Time spent on commands counts toward it, and
    // commands are taken up only while the interval lasts, so the acquisition comes at most one
    // command's handling after the interval has passed.
    uint32_t counted = 0U;
    while (counted < time) {
        gd_eval_led_toggle(LED1);
        const int32_t before = gettick();
        parseMQTTDataWithin(gateway, time - counted);
        mqtt_link_service(gateway);
        const uint32_t spent = tick_elapsed(before, gettick());
        counted = spent < time - counted ? counted + spent : time;
        check_ota_event();
        if (counted < time) {
            delay_1ms(1000U);
            // A remainder below one second takes a whole slice.
            counted = time - counted > 1000U ? counted + 1000U : time;
        }
        task_fwdgt_reload();
    }
    Read_Data();
    publish_telemetry();
}

extern "C" int main(void) {
    rcu_osci_on(RCU_HXTAL);
    systick_config();
    nvic_config();
    gd_eval_led_init(LED1);
    gd_com_init(USART2);
    gd_com_init(USART0);
    dma_config();
    gd_EC800M_pin_init();
    gd_eval_key_init(KEY_SYS_RECOVERY, KEY_MODE_EXTI);
    restart_record_start();

    EC800MPwoerOn();
    EC800MWaitReady();
    EC800MSetPDP();

    // Fixed buffers instead of heap blocks: they cannot fail, and the configuration download
    // needs the heap more.
    static char gatewayId[GATEWAY_ID_LEN];
    static char httpURL[HTTP_URL_LEN];
    readID(gatewayId);
    GATEWAY_PARAMS* gateway = get_gateway_config_params();
    write_identity(gateway, gatewayId);
    memset(httpURL, 0, sizeof httpURL);
    snprintf(httpURL, sizeof httpURL,
             "http://" CONFIG_SERVER_HOST ":8082/iot/transmit/getTransmitConfig/%s", gatewayId);
    http_load_config(reinterpret_cast<uint8_t*>(httpURL));
    write_identity(gateway, gatewayId);

    config_485_port(USART1, gateway->baudrate, gateway->dataBits, gateway->stopBit,
                    gateway->checkBit);
    gd_485_DE_pin_init();
    gd_485_DE_tx();
    // The command queue is ready before the subscription: a command the broker hands over at
    // once (a retained one) is taken up by the main loop.
    ring_buffer_init(&mqttRecv);
    // A broker that cannot be reached now is tried again from the main loop, without end.
    mqtt_link_connect(gateway);

    mmodbus_init(1U);
    dlt645_init(1U);
    // Start-up complete: one byte on the maintenance port. It waits until the transmitter has
    // taken it (not for the end of its transmission): a log line that follows at once would
    // otherwise overwrite it in the data register.
    log_putc('!');

    for (;;) {
        check_ota_event();
        MQTT_Alarm_clock(gateway->inboundTime, gateway);
    }
}
