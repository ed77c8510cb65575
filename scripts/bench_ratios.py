"""Turns Google Benchmark JSON into a table of ratios: each figure of a group
(map/..., listing64/...) against the group's raw read."""
import json
import sys

BASELINE = {"map": "map/raw_read", "listing64": "listing64/raw_read",
            "list32": "list32/raw_read", "enum1000": "enum1000/raw_read"}
GOALS = {"map/lookup_absent": 2.5, "listing64/dev_get_info_last": 5.0}


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    median = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
    unit = {r["run_name"]: r["time_unit"] for r in runs if r.get("aggregate_name") == "median"}
    print(f"{'benchmark':34} {'median':>14} {'x raw read':>11}  goal")
    for name, t in sorted(median.items()):
        base = median.get(BASELINE[name.split("/")[0]])
        ratio = t / base if base else float("nan")
        goal = GOALS.get(name)
        mark = "" if goal is None else (f"<= {goal}  " + ("met" if ratio <= goal else "MISSED"))
        print(f"{name:34} {t:12.0f} {unit[name]:>2} {ratio:10.2f}x  {mark}")


if __name__ == "__main__":
    main(sys.argv[1])
