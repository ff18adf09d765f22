// Interrupt and exception handlers.
#include "gd32f10x_it.h"

#include "device_message.h"
#include "dlt645_port.h"
#include "gd32f10x.h"
#include "mmodbus.h"
#include "mqttRecv.h"
#include "usart.h"

// Faults stop here; the watchdog, if one runs, ends the stop.
static void fault_stop(void) {
    for (;;) {
        gd32_wait_hint();
    }
}

extern "C" {

void NMI_Handler(void) {}

void HardFault_Handler(void) {
    fault_stop();
}

void MemManage_Handler(void) {
    fault_stop();
}

void BusFault_Handler(void) {
    fault_stop();
}

void UsageFault_Handler(void) {
    fault_stop();
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

// Modem port: the DMA takes every byte; the idle line ends a burst.
void USART0_IRQHandler(void) {
    if (usart_interrupt_flag_get(USART0, USART_INT_FLAG_IDLE) == RESET) {
        // A byte the channel cannot take (its target is full, or it is not armed) would keep
        // the receive interrupt raised until the line falls idle; it is a burst's lost excess.
        bool channel_off = (DMA_CHCTL(DMA0, DMA_CH4) & DMA_CHXCTL_CHEN) == 0U;
        if (usart_interrupt_flag_get(USART0, USART_INT_FLAG_RBNE) == RESET ||
            !(channel_off || dma_transfer_number_get(DMA0, DMA_CH4) == 0U)) {
            return;
        }
        // The idle flag is looked at again just before the data read: a status read that saw it
        // followed by the data read would clear it unseen, and the burst would never end.
        if (usart_interrupt_flag_get(USART0, USART_INT_FLAG_IDLE) == RESET) {
            (void)usart_data_receive(USART0);
            return;
        }
    }
    // Reading the status and then the data register clears the idle flag; the byte read is
    // not data (the channel has already stored the burst's bytes).
    usart_interrupt_flag_clear(USART0, USART_INT_FLAG_IDLE);
    (void)usart_data_receive(USART0);
    dma_channel_disable(DMA0, DMA_CH4);
    UART0_RX_STAT = 1U;
    // The next burst is stored from the target's first byte with its whole size available.
    dma_rearm();
    Receive_MQTT_DataPack();
}

// RS-485 port: the selector `protocol` names the field-bus master that takes the bytes; with
// neither selected each byte is read and dropped, keeping the receive interrupt from staying
// raised.
void USART1_IRQHandler(void) {
    if (protocol == PROTOCOL_SELECT_MODBUS) {
        mmodbus_callback();
    } else if (protocol == PROTOCOL_SELECT_DLT645) {
        dlt_callback();
    } else if (usart_flag_get(USART1, USART_FLAG_RBNE) == SET ||
               usart_flag_get(USART1, USART_FLAG_ORERR) == SET ||
               usart_flag_get(USART1, USART_FLAG_IDLE) == SET) {
        // The status read above and this data read clear RBNE, IDLE and ORERR together. A byte
        // nobody takes still keeps the next request's distance.
        (void)usart_data_receive(USART1);
        rs485_heard();
    }
}

// Modem receive channel: its full, half and error events need nothing beyond the clear.
void DMA0_Channel4_IRQHandler(void) {
    dma_interrupt_flag_clear(DMA0, DMA_CH4, DMA_INT_FLAG_G);
}

}  // extern "C"
