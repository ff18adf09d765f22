// Interrupt and exception handlers of the modem and RS-485 ports, the modem receive DMA channel
// and the processor's exceptions. The tick's handler is in systick, the key's in key, the
// maintenance port's with the maintenance protocol.
#pragma once

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void USART0_IRQHandler(void);
void USART1_IRQHandler(void);
void DMA0_Channel4_IRQHandler(void);
void EXTI1_IRQHandler(void);
}
