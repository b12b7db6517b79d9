// Worker threads for the jobs: started, let go, never joined.
#pragma once

// Runs body on a new thread of its own and returns at once; false when no thread could be made.
bool StartWorkerThread(void (*body)());
