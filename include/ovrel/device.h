#pragma once
// The driver core as start-up code sees it.
void wait_for_device_probe(void);
int driver_probe_done(void);
int devtmpfs_mount(void);
