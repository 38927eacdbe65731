#include "launch/game_process_slot.h"
