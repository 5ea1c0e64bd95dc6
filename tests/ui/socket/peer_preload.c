/* Loaded into a client with LD_PRELOAD: its presence alone is the test. */
int morvane_peer_preload_marker(void) { return 1; }
