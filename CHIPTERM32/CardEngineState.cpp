/*
 * Defines one namespace-scope engine state that starts with the struct's defaults.
 */
#include "CardEngineState.h"

CardEngineState g_CardEngine;
