"""Turns Google Benchmark JSON into a table of ratios: each figure of a group
(map1/..., listing64/...) against the group's raw read of the same files."""
import json
import sys

GOALS = {"lookup_absent": 1.5, "dev_get_info_last": 3.0, "dev_enum": 3.0}
# The groups printed first, as the benchmarks lead with them; the others
# follow by name.
LEADING = ["list_sample", "list32"]


def order(name):
    group, run = name.split("/", 1)
    lead = LEADING.index(group) if group in LEADING else len(LEADING)
    return (lead, group, run != "raw_read", run)


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # Names without the "/real_time" that benchmarks timed by the clock on
    # the wall carry.
    def name_of(r):
        return r["run_name"].removesuffix("/real_time")

    median = {name_of(r): r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
    unit = {name_of(r): r["time_unit"] for r in runs if r.get("aggregate_name") == "median"}
    print(f"{'benchmark':34} {'median':>14} {'x raw read':>11}  goal")
    for name, t in sorted(median.items(), key=lambda item: order(item[0])):
        group, run = name.split("/", 1)
        base = median.get(group + "/raw_read")
        ratio = t / base if base else float("nan")
        goal = GOALS.get(run)
        mark = "" if goal is None else (f"<= {goal}  " + ("met" if ratio <= goal else "MISSED"))
        print(f"{name:34} {t:12.0f} {unit[name]:>2} {ratio:10.2f}x  {mark}")


if __name__ == "__main__":
    main(sys.argv[1])
