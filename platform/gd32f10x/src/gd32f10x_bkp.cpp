// Backup register and backup-domain write protection operations.
#include "chip_internal.h"

// Opens and closes write access to the backup domain through one PMU bit and moves 16-bit values;
// call pmu_backup_write_enable before bkp_write_data.
void pmu_backup_write_enable(void) {
    PMU_CTL = PMU_CTL | PMU_CTL_BKPWEN;
}

void pmu_backup_write_disable(void) {
    PMU_CTL = PMU_CTL & ~PMU_CTL_BKPWEN;
}

void bkp_write_data(bkp_data_register_enum register_number, uint16_t data) {
    BKP_DATA(static_cast<uint32_t>(register_number)) = data;
}

uint16_t bkp_read_data(bkp_data_register_enum register_number) {
    return static_cast<uint16_t>(BKP_DATA(static_cast<uint32_t>(register_number)) & 0xFFFFU);
}
