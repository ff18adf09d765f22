// The chip layer of the GD32F10x: register map and peripheral operations.
#pragma once

#include "gd32f10x_reg.h"
#include "gd32f10x_types.h"
#include "gd32f10x_core.h"
#include "gd32f10x_misc.h"
#include "gd32f10x_rcu.h"
#include "gd32f10x_gpio.h"
#include "gd32f10x_exti.h"
#include "gd32f10x_usart.h"
#include "gd32f10x_dma.h"
#include "gd32f10x_fwdgt.h"
#include "gd32f10x_bkp.h"
#include "gd32f10x_fmc.h"
#include "gd32f10x_irq_list.h"
#include "system_gd32f10x.h"
