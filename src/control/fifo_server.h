// The control FIFO server inside process 1: waits up to 5 seconds for one request and acts on it.
#pragma once

void serve_control_fifo();
