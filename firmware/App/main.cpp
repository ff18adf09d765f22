// Start-up and main loop of the gateway.
#include "main.h"

#include "gd32f10x.h"
#include "key.h"
#include "led.h"
#include "mqttRecv.h"
#include "systick.h"
#include "usart.h"

void task_fwdgt_reload(void) {
    fwdgt_write_enable();
    fwdgt_counter_reload();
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
    ring_buffer_init(&mqttRecv);
    // Start-up complete: one byte on the maintenance port, without waiting for the transmitter.
    usart_data_transmit(USART2, 0x21U);

    for (;;) {
        gd_eval_led_toggle(LED1);
        delay_1ms(1000U);
        task_fwdgt_reload();
    }
}
