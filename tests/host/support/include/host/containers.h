#pragma once
// Controls of the host services behind the containers, for host tests only.

// Waits until every work item queued so far has run.
void host_flush_workqueue();
