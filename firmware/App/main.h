// Start-up and main loop.
#pragma once

// Reloads the free watchdog (the firmware never starts it; whatever ran before may have).
void task_fwdgt_reload(void);
