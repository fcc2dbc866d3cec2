"""A script that drives a board which has stopped taking bytes, then ends
its client one way, as the parent test says; it reports each step on a line
of JSON and takes the parent's go on standard input.

    client_script.py PORT TIMEOUT LOG HOW [request]

HOW is one of stop_mock_log_stream, stop, exit, release, process_exit.
With `request`, a request is made after the go, before the ending.
"""

import json
import sys
import time

import zelk_client


def say(**fields):
    print(json.dumps(fields), flush=True)


def queued_errors(client):
    texts = []
    for _ in range(3):
        try:
            client.ensure_ok()
        except OSError as error:
            texts.append(str(error))
    return texts


port, timeout, log, how = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
request_first = sys.argv[5:] == ["request"]

# The only reference, so that releasing it (or the interpreter's exit) ends the client.
holder = [zelk_client.ZELKClient(port, timeout=timeout)]
holder[0].__enter__()
info = holder[0].get_device_info(timeout_seconds=2.0)
holder[0].start_mock_log_stream(log, realtime=False, start_timeout_seconds=2.0)
say(step="streaming", info=info is not None)

sys.stdin.readline()
if request_first:
    say(step="request", info=holder[0].get_device_info(timeout_seconds=0.3) is not None)

start = time.monotonic()
count = None
if how == "stop_mock_log_stream":
    count = holder[0].stop_mock_log_stream()
elif how == "stop":
    holder[0].stop()
elif how == "exit":
    holder[0].__exit__(None, None, None)
elif how == "release":
    holder.pop()
elif how == "process_exit":
    say(step="exiting")
    sys.exit(0)
elapsed = time.monotonic() - start
if how == "stop_mock_log_stream":
    # The stop's Cancel may still be waiting for the board.
    deadline = time.monotonic() + 2.0
    while holder[0].is_running() and time.monotonic() < deadline:
        time.sleep(0.01)
say(step="ended", seconds=elapsed, count=count, errors=queued_errors(holder[0]) if holder else None)
