// The engine's start-up: fills the process-wide registries and state in the one order the engine
// relies on. Call it once before any message or window exists; later calls do nothing.
#pragma once

void KvEngineStartup();
