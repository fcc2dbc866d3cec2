"""A script on a port whose written output stays queued (the interposer),
with a board that answers. It starts a client, and then, after the parent's
go on standard input, does what the parent test says; it reports each step
on a line of JSON.

    queued_output_script.py PORT LOG HOW

HOW is one of
  requests              six requests in a row, with a client timeout of 1 s;
  release_after_stop    stop(), then release the client;
  release_running       release the running client;
  exit_global           exit with the client in a global while a daemon
                        thread is alive;
  exit_cycle            exit with the client held only by a reference cycle;
  exit_held_by_thread   exit with the client held by a daemon thread, so
                        that it is never released.
The exits first start an unpaced replay of LOG, so that the client is
still writing when the process ends.
"""

import gc
import json
import sys
import threading
import time

import zelk_client


def hold(_client):
    time.sleep(3600)


def say(**fields):
    print(json.dumps(fields), flush=True)


port, log, how = sys.argv[1], sys.argv[2], sys.argv[3]

client = zelk_client.ZELKClient(port, timeout=1.0 if how == "requests" else 0.1)
client.start()
say(step="ready", info=client.get_device_info(timeout_seconds=2.0) is not None)
sys.stdin.readline()

if how == "requests":
    start = time.monotonic()
    answered = [client.get_device_info(timeout_seconds=0.5) is not None for _ in range(6)]
    say(step="ended", seconds=time.monotonic() - start, answered=answered)
elif how.startswith("release"):
    if how == "release_after_stop":
        client.stop()
    start = time.monotonic()
    del client
    say(step="ended", seconds=time.monotonic() - start)
else:
    client.start_mock_log_stream(log, realtime=False, start_timeout_seconds=2.0)
    if how == "exit_global":
        threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
    elif how == "exit_cycle":
        gc.disable()
        cycle = [client]
        cycle.append(cycle)
        del client, cycle
    elif how == "exit_held_by_thread":
        threading.Thread(target=hold, args=(client,), daemon=True).start()
        del client
    say(step="exiting")
    sys.exit(0)
