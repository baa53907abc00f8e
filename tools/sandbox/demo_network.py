#!/usr/bin/env python3
"""Drives the owner's and the network's side of the demo through the sandbox
coordinator's control surface.

    demo_network.py --origin URL --ca FILE link-wallet NODE_ID
    demo_network.py --origin URL --ca FILE jobs NODE_ID COUNT [--timeout S]
    demo_network.py --origin URL --ca FILE heartbeat NODE_ID

link-wallet links a wallet to the node, as the owner does on the hand-off
page; jobs enqueues COUNT jobs for the node and prints each completion with
its timing once all have arrived; heartbeat prints the node's last heartbeat
as the coordinator received it.
"""
import argparse
import json
import ssl
import sys
import time
import urllib.parse
import urllib.request


class Control:
    def __init__(self, origin, ca_file):
        self.origin = origin.rstrip("/")
        self.context = ssl.create_default_context(cafile=ca_file)

    def call(self, method, route, body=None, **params):
        url = f"{self.origin}/_control/{route}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=15) as response:
            return json.loads(response.read())


def link_wallet(control, node_id):
    control.call("POST", "wallet", {"node_id": node_id})
    node = control.call("GET", "nodes", node_id=node_id)[0]
    print(f"{node['owner_email']} linked wallet {node['wallet']}: "
          f"state {node['state']}, jobs enabled {node['jobs_enabled']}")


def run_jobs(control, node_id, count, timeout):
    prompts = ["Name one prime number.", "Say hello in Estonian.", "What is 2 + 3?"]
    queued = {}
    for i in range(count):
        job = control.call("POST", "jobs", {"node_id": node_id,
                                            "prompt": prompts[i % len(prompts)],
                                            "max_output_tokens": 64})
        queued[job["job_id"]] = job["created_at"]
    print(f"enqueued {count} job(s); waiting for their completions")
    deadline = time.time() + timeout
    while True:
        done = {c["body"]["job_id"]: c for c in control.call("GET", "completions",
                                                               node_id=node_id)
                if c["body"].get("job_id") in queued}
        if len(done) == len(queued) or time.time() > deadline:
            break
        time.sleep(0.25)
    for job_id, created in queued.items():
        completion = done.get(job_id)
        if completion is None:
            print(f"  {job_id}: NOT completed within {timeout:.0f} s")
            continue
        body = completion["body"]
        print(f"  {job_id}: completed {completion['received_at'] - created:5.2f} s after "
              f"enqueueing; model time {body['duration_ns'] / 1e9:.3f} s, "
              f"{body['output_tokens']} token(s): {body['result'].strip()[:60]!r}")
    return 0 if len(done) == len(queued) else 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--origin", required=True)
    parser.add_argument("--ca", required=True)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("link-wallet").add_argument("node_id")
    sub.add_parser("heartbeat").add_argument("node_id")
    jobs = sub.add_parser("jobs")
    jobs.add_argument("node_id")
    jobs.add_argument("count", type=int)
    jobs.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args(argv)
    control = Control(args.origin, args.ca)
    if args.command == "link-wallet":
        link_wallet(control, args.node_id)
        return 0
    if args.command == "heartbeat":
        beat = control.call("GET", "heartbeat", node_id=args.node_id)
        print(json.dumps(beat, indent=2))
        return 0
    return run_jobs(control, args.node_id, args.count, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
