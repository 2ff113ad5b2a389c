// Start and stop of the whole HAL, shared by every system module of the process.
//
// Each system module calls HAL_Init once while it is built and HAL_Deinit once while it is
// destroyed. The first HAL_Init starts the HAL; the HAL_Deinit that balances the last HAL_Init
// stops it; calls in between only count. Both may run on any thread at the same time: the HAL
// lock serialises them, and a start or stop runs with it held. Neither reports anything.
#pragma once

void HAL_Init();
void HAL_Deinit();
