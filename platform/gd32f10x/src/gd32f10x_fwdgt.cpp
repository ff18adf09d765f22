// Free watchdog operations.
#include "chip_internal.h"

void fwdgt_write_enable(void) {
    FWDGT_CTL = FWDGT_WRITEACCESS_ENABLE;
}

void fwdgt_write_disable(void) {
    FWDGT_CTL = FWDGT_WRITEACCESS_DISABLE;
}

void fwdgt_enable(void) {
    FWDGT_CTL = FWDGT_KEY_ENABLE;
}

void fwdgt_counter_reload(void) {
    FWDGT_CTL = FWDGT_KEY_RELOAD;
}

ErrStatus fwdgt_config(uint16_t reload_value, uint8_t prescaler_div) {
    using gd32::detail::poll_until;
    fwdgt_write_enable();
    // The watchdog runs in its own clock domain: a new value is taken only after the previous
    // update has crossed over.
    if (!poll_until([] { return (FWDGT_STAT & FWDGT_STAT_PUD) == 0U; }, FWDGT_PSC_TIMEOUT)) {
        return ERROR;
    }
    FWDGT_PSC = prescaler_div & FWDGT_PSC_PSC;
    if (!poll_until([] { return (FWDGT_STAT & FWDGT_STAT_RUD) == 0U; }, FWDGT_RLD_TIMEOUT)) {
        return ERROR;
    }
    FWDGT_RLD = reload_value & FWDGT_RLD_RLD;
    fwdgt_counter_reload();
    return SUCCESS;
}

FlagStatus fwdgt_flag_get(uint16_t flag) {
    return (FWDGT_STAT & flag) ? SET : RESET;
}
