// Start-up and main loop of the gateway.
#include "main.h"

#include <cstdio>
#include <cstring>

#include "dlt645_port.h"
#include "ec800m.h"
#include "gd32f10x.h"
#include "key.h"
#include "led.h"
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

void MQTT_Alarm_clock(uint32_t time, GATEWAY_PARAMS* gateway) {
    // With no configuration there is nothing to acquire: a pass is one slice, so the loop keeps
    // a pace of one pass a second, blinks and serves the maintenance port and the watchdog.
    if (time == 0U && gateway->device_params == nullptr) {
        time = 1000U;
    }
    // Milliseconds of the interval counted so far. Time spent on commands counts toward it, and
    // commands are taken up only while the interval lasts, so the acquisition comes at most one
    // command's handling after the interval has passed.
    uint32_t counted = 0U;
    while (counted < time) {
        gd_eval_led_toggle(LED1);
        const int32_t before = gettick();
        parseMQTTDataWithin(gateway, time - counted);
        const int32_t after = gettick();
        const uint32_t spent = after >= before ? static_cast<uint32_t>(after - before) : 0U;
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
    MQTTPublish();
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
    ConnectMQTTSever(gateway->host, gateway->port, MQTT_KEEPALIVE_S, gateway->deviceId);
    MQTTSubTopic(gateway->commandTopic);

    ring_buffer_init(&mqttRecv);
    mmodbus_init(1U);
    dlt645_init(1U);
    // Start-up complete: one byte on the maintenance port, without waiting for the transmitter.
    usart_data_transmit(USART2, 0x21U);

    for (;;) {
        check_ota_event();
        MQTT_Alarm_clock(gateway->inboundTime, gateway);
    }
}
