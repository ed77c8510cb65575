"""Turns Google Benchmark JSON into a table of ratios: each figure of a group
(map1/..., listing64/...) against the group's raw read of the same files."""
import json
import sys

GOALS = {"lookup_absent": 1.5, "dev_get_info_last": 3.0, "dev_enum": 3.0}


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    median = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
    unit = {r["run_name"]: r["time_unit"] for r in runs if r.get("aggregate_name") == "median"}
    print(f"{'benchmark':34} {'median':>14} {'x raw read':>11}  goal")
    # In the order the benchmarks run: the list first.
    for name, t in median.items():
        group, run = name.split("/", 1)
        base = median.get(group + "/raw_read")
        ratio = t / base if base else float("nan")
        goal = GOALS.get(run)
        mark = "" if goal is None else (f"<= {goal}  " + ("met" if ratio <= goal else "MISSED"))
        print(f"{name:34} {t:12.0f} {unit[name]:>2} {ratio:10.2f}x  {mark}")


if __name__ == "__main__":
    main(sys.argv[1])
