// Backup registers (BKP) and the power management unit's backup-domain write protection (PMU).
// GD32F10x User Manual, Backup registers (BKP) > Register definition; Power management unit
// (PMU) > Register definition.
//
// The data registers keep their content across every reset but a power-on (or a backup-domain
// reset); they are written only while PMU_CTL.BKPWEN is set, which takes the BKP and PMU clocks
// (RCU_BKPI, RCU_PMU).
#pragma once

#include "gd32f10x_types.h"

#define BKP BKP_BASE
#define PMU PMU_BASE

#define PMU_CTL REG32(PMU + 0x00U)
#define PMU_CTL_BKPWEN BIT(8)

// Data registers 0..9 at 0x04..0x28, 10..41 at 0x40..0xBC; 16 bits each.
#define BKP_DATA_OFFSET(n) ((n) < 10U ? 0x04U + 4U * (n) : 0x40U + 4U * ((n)-10U))
#define BKP_DATA(n) REG32(BKP + BKP_DATA_OFFSET(n))
#define BKP_DATA_COUNT 42U

typedef enum {
    BKP_DATA_0 = 0,
    BKP_DATA_1,
    BKP_DATA_2,
    BKP_DATA_3,
    BKP_DATA_4,
    BKP_DATA_5,
    BKP_DATA_6,
    BKP_DATA_7,
    BKP_DATA_8,
    BKP_DATA_9,
} bkp_data_register_enum;

extern "C" {

void pmu_backup_write_enable(void);
void pmu_backup_write_disable(void);
void bkp_write_data(bkp_data_register_enum register_number, uint16_t data);
uint16_t bkp_read_data(bkp_data_register_enum register_number);

}  // extern "C"
