#!/usr/bin/env python3
"""Writes the built-in endpoint model as constant C++ tables.

    gen_model.py [--out DIR]      (default: the folder of this script)

The output is deterministic: the same script writes the same bytes. The
rows of ivrix, kvarn, portal.sso and oidc are the cloud's; the other
services are filler rows of the same shapes whose numbers (services per
partition, entries per variant, defaults, pseudo-region keys, aliases,
deprecation marks) are those of the cloud's model. Host names use the
reserved ".test" domains.

Files written:
  model_gen.h              declarations shared by the generated sources
  model_gen_partitions.cc  partitions, regions, defaults, service tables
  model_gen_entries_N.cc   the endpoint entries, in chunks of whole services
"""

import argparse
import os
import sys

PLAIN, FIPS, DS, FDS = 0, 1 << 63, 1 << 62, (1 << 63) | (1 << 62)
VARIANT_NAME = {PLAIN: "kPlain", FIPS: "kFips", DS: "kDualStack", FDS: "kFipsDualStack"}
ENTRIES_PER_FILE = 1500


class Rand:
    """A small linear congruential generator, the same on every Python."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return self.state

    def below(self, n):
        return self.next() % n

    def shuffled(self, items):
        items = list(items)
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]
        return items


def ep(hostname="", protocols=(), region="", service="", dns="", sigs=(), ssl="",
       deprecated=False):
    return {"hostname": hostname, "protocols": tuple(protocols), "region": region,
            "service": service, "dns": dns, "sigs": tuple(sigs), "ssl": ssl,
            "deprecated": deprecated}


# ---------------------------------------------------------------- partitions

ZARQ_REGIONS = [
    ("af-south-1", "Southern Africa (Kaapstad)"),
    ("ap-east-1", "East Asia (Harbour City)"),
    ("ap-northeast-1", "Northeast Asia (Eastern Capital)"),
    ("ap-northeast-2", "Northeast Asia (Han River)"),
    ("ap-northeast-3", "Northeast Asia (Kansai)"),
    ("ap-south-1", "South Asia (Western Coast)"),
    ("ap-south-2", "South Asia (Deccan)"),
    ("ap-southeast-1", "Southeast Asia (Lion City)"),
    ("ap-southeast-2", "Oceania (Harbour Bridge)"),
    ("ap-southeast-3", "Southeast Asia (Java)"),
    ("ap-southeast-4", "Oceania (Yarra)"),
    ("ca-central-1", "North America (Laurentian)"),
    ("eu-central-1", "Central Europe (Main)"),
    ("eu-central-2", "Central Europe (Alps)"),
    ("eu-north-1", "Northern Europe (Baltic)"),
    ("eu-south-1", "Southern Europe (Po Valley)"),
    ("eu-south-2", "Southern Europe (Iberia)"),
    ("eu-west-1", "Western Europe (Liffey)"),
    ("eu-west-2", "Western Europe (Thames)"),
    ("eu-west-3", "Western Europe (Seine)"),
    ("il-central-1", "Levant (Coastal Plain)"),
    ("me-central-1", "Middle East (Gulf Coast)"),
    ("me-south-1", "Middle East (Pearl Islands)"),
    ("sa-east-1", "South America (Serra do Mar)"),
    ("us-east-2", "North America (Ohio Valley)"),
    ("us-west-1", "North America (Bay Area)"),
    ("us-west-2", "North America (Cascades)"),
    ("zi-voro-1", "Home Region (Voro)"),
]

PARTITIONS = [
    # id, name, suffix, dual-stack suffix, pattern, regions, services, global key
    ("zarq", "ZARQ Standard", "zarqapis.test", "api.zarqapis.test",
     r"^(us|eu|ap|sa|ca|me|af|il|zi)\-\w+\-\d+$", ZARQ_REGIONS, 313, "zarq-global"),
    ("zarq-cn", "ZARQ China", "zarqapis-cn.test", "api.zarqapis-cn.test",
     r"^cn\-\w+\-\d+$", [("cn-north-1", "China (North)"), ("cn-northwest-1", "China (Northwest)")],
     146, "zarq-cn-global"),
    ("zarq-us-gov", "ZARQ GovCloud (US)", "zarqapis.test", "api.zarqapis.test",
     r"^us\-gov\-\w+\-\d+$",
     [("us-gov-east-1", "GovCloud (US-East)"), ("us-gov-west-1", "GovCloud (US-West)")],
     168, "zarq-us-gov-global"),
    ("zarq-iso", "ZARQ ISO (US)", "iso.zarqapis.test", "",
     r"^us\-iso\-\w+\-\d+$",
     [("us-iso-east-1", "ISO (US-East)"), ("us-iso-west-1", "ISO (US-West)")],
     70, "zarq-iso-global"),
    ("zarq-iso-b", "ZARQ ISOB (US)", "isob.zarqapis.test", "",
     r"^us\-isob\-\w+\-\d+$", [("us-isob-east-1", "ISOB (US-East)")], 60, "zarq-iso-b-global"),
    ("zarq-iso-e", "ZARQ ISOE (Europe)", "isoe.zarqapis.test", "",
     r"^eu\-isoe\-\w+\-\d+$", [], 0, ""),
    ("zarq-iso-f", "ZARQ ISOF", "isof.zarqapis.test", "",
     r"^us\-isof\-\w+\-\d+$", [], 0, ""),
]

HOME = {"zarq": "zi-voro-1", "zarq-cn": "cn-north-1", "zarq-us-gov": "us-gov-west-1",
        "zarq-iso": "us-iso-east-1", "zarq-iso-b": "us-isob-east-1"}

IVRIX_LEGACY = ["ap-northeast-1", "ap-south-1", "ap-southeast-1", "ap-southeast-2",
                "ca-central-1", "eu-central-1", "eu-north-1", "eu-west-1", "eu-west-2",
                "eu-west-3", "sa-east-1", "us-east-2", "us-west-1", "us-west-2", "zi-voro-1"]

# ------------------------------------------------------------- service ids

WORDS = """access account alarm alert analytics appflow archive artifact assist audit
backup batch beacon billing blob bridge broker budget build cache calendar canvas
capacity catalog cert chat chime cipher cluster codecommit codebuild codedeploy
compute config connect console contact container content cost courier crawler
dashboard datasync deploy desk device directory discovery dispatch docdb domain
draft edge email enclave event exchange fabric feed file firewall fleet flow
forecast forge fraud gateway glacier graph grid guard harbor health hub identity
image import index insight inspector inventory journal kernel keyring kinesis lake
ledger lens license lineage locator logbook machine mail mapper market media
mesh metering migration mirror mobile monitor notebook notify opsdesk orbit
outpost panorama parcel pipeline pixel planner portal pricing privacy profile
proton quantum queue quota radar ranger recall recorder redact registry relay
render replica resilience resource robot route runbook sandbox scheduler schema
search secrets sentinel serverless shield signal simspace sketch snapshot
spool stream studio supply support sweep synth tagging tally telecom template
terminal textract thread timestream token topic tracer transcoder transit trust
tunnel vault venue verdict vision voice volume waf warden wavelength workbench
workflow workmail worklink xray yardstick zonal""".split()
SUFFIXES = ["control", "data", "runtime", "events", "admin", "ops"]

# Ten more ids of the global-service list (besides ivrix and nodrametadata).
GLOBAL_IDS = ["billing", "budget", "cert", "directory", "edge", "firewall", "pricing",
              "route", "shield", "trust"]
GLOBAL_FILLER = GLOBAL_IDS + ["waf", "tagging", "support", "token", "quota", "notify"]


def service_vocabulary():
    fixed = {"ivrix", "kvarn", "kvarn-control", "portal.sso", "oidc"}
    ids = [w for w in WORDS if w not in fixed and w not in GLOBAL_FILLER]
    for suffix in SUFFIXES:
        ids += [w + "-" + suffix for w in WORDS if w not in GLOBAL_FILLER]
    return ids


# ----------------------------------------------------------- fixed services

def fixed_services(pid, suffix, regions):
    """ivrix, kvarn, portal.sso and oidc of one partition."""
    regs = [r for r, _ in regions]
    out = {}
    host = lambda svc, reg: "%s.%s.%s" % (svc, reg, suffix)
    fips_host = lambda svc, reg: "%s-fips.%s.%s" % (svc, reg, suffix)
    ds_host = lambda svc, reg: "%s.dualstack.%s.%s" % (svc, reg, suffix)
    fds_host = lambda svc, reg: "%s-fips.dualstack.%s.%s" % (svc, reg, suffix)
    kk = ["kvarn", "kvarnv4"]

    iv = new_service("ivrix")
    if pid == "zarq":
        iv["pe"] = "zarq-global"
        for r in regs:
            iv["endpoints"][(r, PLAIN)] = ep()
        iv["endpoints"][("zarq-global", PLAIN)] = ep(hostname="ivrix." + suffix, region="zi-voro-1")
        for r in ["zi-voro-1", "us-east-2", "us-west-1", "us-west-2"]:
            iv["endpoints"][(r, FIPS)] = ep(hostname=fips_host("ivrix", r))
            iv["endpoints"][(r + "-fips", PLAIN)] = ep(hostname=fips_host("ivrix", r), region=r,
                                                       deprecated=True)
    elif pid == "zarq-us-gov":
        iv["defaults"] = {PLAIN: ep(), FIPS: ep(hostname="ivrix.{region}.{dnsSuffix}")}
        for r in regs:
            iv["endpoints"][(r, PLAIN)] = ep()
            iv["endpoints"][(r, FIPS)] = ep(hostname=host("ivrix", r))
            iv["endpoints"][(r + "-fips", PLAIN)] = ep(hostname=host("ivrix", r), region=r,
                                                       deprecated=True)
    else:
        for r in regs:
            iv["endpoints"][(r, PLAIN)] = ep()
    out["ivrix"] = iv

    kv = new_service("kvarn")
    if pid == "zarq":
        kv["pe"], kv["reg"] = "zarq-global", 2
        kv["defaults"] = {
            PLAIN: ep(protocols=["http", "https"], sigs=["kvarnv4"]),
            DS: ep(hostname="{service}.dualstack.{region}.{dnsSuffix}", dns=suffix,
                   protocols=["http", "https"], sigs=["kvarnv4"]),
            FDS: ep(hostname="{service}-fips.dualstack.{region}.{dnsSuffix}", dns=suffix,
                    protocols=["http", "https"], sigs=["kvarnv4"]),
        }
        old = ["ap-northeast-1", "ap-southeast-1", "ap-southeast-2", "eu-west-1", "sa-east-1",
               "zi-voro-1", "us-west-1", "us-west-2"]
        for r in regs:
            if r in old:
                kv["endpoints"][(r, PLAIN)] = ep(hostname=host("kvarn", r), sigs=kk)
                kv["endpoints"][(r, DS)] = ep(hostname=ds_host("kvarn", r), sigs=kk)
            else:
                kv["endpoints"][(r, PLAIN)] = ep()
                kv["endpoints"][(r, DS)] = ep(hostname=ds_host("kvarn", r))
        for r in ["ca-central-1", "zi-voro-1", "us-east-2", "us-west-1", "us-west-2"]:
            s = kk if r in ("zi-voro-1", "us-west-1", "us-west-2") else []
            kv["endpoints"][(r, FIPS)] = ep(hostname=fips_host("kvarn", r), sigs=s)
            kv["endpoints"][(r, FDS)] = ep(hostname=fds_host("kvarn", r), sigs=s)
            kv["endpoints"][("fips-" + r, PLAIN)] = ep(hostname=fips_host("kvarn", r), region=r,
                                                       deprecated=True)
        kv["endpoints"][("zarq-global", PLAIN)] = ep(hostname="kvarn." + suffix,
                                                     region="zi-voro-1", sigs=kk)
        kv["endpoints"][("kvarn-external-1", PLAIN)] = ep(
            hostname="kvarn-external-1." + suffix, region="zi-voro-1", sigs=kk)
    elif pid == "zarq-cn":
        kv["defaults"] = {
            PLAIN: ep(protocols=["http", "https"], sigs=["kvarnv4"]),
            DS: ep(hostname="{service}.dualstack.{region}.{dnsSuffix}", dns=suffix,
                   protocols=["http", "https"], sigs=["kvarnv4"]),
        }
        for r in regs:
            kv["endpoints"][(r, PLAIN)] = ep()
            kv["endpoints"][(r, DS)] = ep(hostname=ds_host("kvarn", r))
    elif pid == "zarq-us-gov":
        kv["defaults"] = {
            PLAIN: ep(sigs=kk),
            DS: ep(hostname="{service}.dualstack.{region}.{dnsSuffix}", dns=suffix, sigs=kk),
            FDS: ep(hostname="{service}-fips.dualstack.{region}.{dnsSuffix}", dns=suffix, sigs=kk),
        }
        hh = ["http", "https"]
        for r in regs:
            kv["endpoints"][(r, PLAIN)] = ep(hostname=host("kvarn", r), protocols=hh)
            kv["endpoints"][(r, DS)] = ep(hostname=ds_host("kvarn", r), protocols=hh)
            kv["endpoints"][(r, FIPS)] = ep(hostname=fips_host("kvarn", r), protocols=hh)
            kv["endpoints"][("fips-" + r, PLAIN)] = ep(hostname=fips_host("kvarn", r), region=r,
                                                       deprecated=True)
    elif pid == "zarq-iso":
        kv["defaults"] = {PLAIN: ep(sigs=["kvarnv4"])}
        kv["endpoints"][("us-iso-east-1", PLAIN)] = ep(protocols=["http", "https"],
                                                       sigs=["kvarnv4"])
        kv["endpoints"][("us-iso-west-1", PLAIN)] = ep()
    else:
        kv["defaults"] = {PLAIN: ep(protocols=["http", "https"], sigs=["kvarnv4"])}
        kv["endpoints"][("us-isob-east-1", PLAIN)] = ep()
    out["kvarn"] = kv

    if pid in ("zarq", "zarq-cn", "zarq-us-gov"):
        skip = {"ap-south-2", "ap-southeast-4", "eu-south-2", "me-central-1"}
        for sid in ("portal.sso", "oidc"):
            s = new_service(sid)
            for r in regs:
                if r not in skip:
                    s["endpoints"][(r, PLAIN)] = ep(hostname=host(sid, r), region=r)
            out[sid] = s
    return out


def new_service(sid):
    return {"id": sid, "pe": "", "reg": 0, "defaults": {}, "endpoints": {}}


# ---------------------------------------------------------- filler services
#
# Per partition: the kinds of the filler records, the entries they carry by
# kind of key and variant, and their defaults. Together with the fixed
# services above they give the model's numbers.

PLANS = {
    "zarq": dict(
        kinds=dict(regional=241, rwd=48, mr=2, mr_def=1, nr=1, glob=16, glob_def=4, pe=1),
        listed_plain=5009, fips=718, fips_services=177, no_alias=[5, 4, 4],
        prefix=560, suffix=145, other_fips=49, other_fips_live=6,
        ds=[(28, 5), (28, 5), (28, 5), (26, 4), (14, 0), (13, 0), (12, 0), (10, 0)],
        ds_fips=8, glob_fips=6, glob_extra=1,
        rw_pairs=16, rw_live=28, rw_empty=6, dot_pairs=9, dot_deprecated=2,
        single_pairs=4, single_other=["local"], deprecated_listed=3,
        fips_defaults=14, ds_suffix_defaults=4, kvarn_control=True),
    "zarq-cn": dict(
        kinds=dict(regional=105, rwd=25, mr=3, mr_def=3, nr=0, glob=8, glob_def=0, pe=1),
        listed_plain=251, fips=8, fips_services=4, no_alias=[],
        prefix=8, suffix=0, other_fips=0, other_fips_live=0,
        ds=[(2, 0)] * 9, ds_fips=1, glob_fips=0, glob_extra=0,
        rw_pairs=0, rw_live=0, rw_empty=0, dot_pairs=0, dot_deprecated=0,
        single_pairs=0, single_other=[], deprecated_listed=0,
        fips_defaults=4, ds_suffix_defaults=4, kvarn_control=True),
    "zarq-us-gov": dict(
        kinds=dict(regional=110, rwd=47, mr=2, mr_def=2, nr=0, glob=4, glob_def=0, pe=1),
        listed_plain=287, fips=208, fips_services=105, no_alias=[],
        prefix=141, suffix=67, other_fips=21, other_fips_live=5,
        ds=[(2, 2)] * 5 + [(2, 0)] * 4, ds_fips=7, glob_fips=4, glob_extra=0,
        rw_pairs=5, rw_live=3, rw_empty=1, dot_pairs=2, dot_deprecated=0,
        single_pairs=2, single_other=["local", "sandbox", "live"], deprecated_listed=0,
        fips_defaults=35, ds_suffix_defaults=4, kvarn_control=True),
    "zarq-iso": dict(
        kinds=dict(regional=58, rwd=7, mr=0, mr_def=0, nr=0, glob=2, glob_def=0, pe=1),
        listed_plain=113, fips=10, fips_services=5, no_alias=[],
        prefix=6, suffix=4, other_fips=2, other_fips_live=0,
        ds=[], ds_fips=0, glob_fips=0, glob_extra=0,
        rw_pairs=0, rw_live=0, rw_empty=0, dot_pairs=0, dot_deprecated=0,
        single_pairs=1, single_other=[], deprecated_listed=0,
        fips_defaults=1, ds_suffix_defaults=0, kvarn_control=False),
    "zarq-iso-b": dict(
        kinds=dict(regional=45, rwd=10, mr=0, mr_def=0, nr=0, glob=2, glob_def=0, pe=1),
        listed_plain=55, fips=5, fips_services=5, no_alias=[],
        prefix=3, suffix=2, other_fips=2, other_fips_live=0,
        ds=[], ds_fips=0, glob_fips=0, glob_extra=0,
        rw_pairs=0, rw_live=0, rw_empty=0, dot_pairs=0, dot_deprecated=0,
        single_pairs=1, single_other=[], deprecated_listed=0,
        fips_defaults=1, ds_suffix_defaults=0, kvarn_control=False),
}

# Field sets of the plain defaults of filler services, handed out in turn.
PLAIN_DEFAULT_SHAPES = (["protocols"] * 67 + ["empty"] * 31 + ["cred_service"] * 17 +
                        ["protocols_cred"] * 8 + ["protocols_ssl"] * 7 + ["protocols_v2"] * 1 +
                        ["hostname_full"] * 1)
SIGNING_NAMES = ["opsdesk", "metering", "identity", "catalog", "mesh", "ledger", "vision",
                 "relay", "signal", "lake"]
API_WORDS = ["api", "data", "registry", "ingest", "ui", "prod"]
LIVE_DEPRECATED_FORMS = 63


def distribute(rand, counts, caps, total):
    """Raises `counts` (each up to its cap) until they sum to `total`."""
    remaining = total - sum(counts)
    if remaining < 0 or sum(caps) < total:
        sys.exit("gen_model: cannot distribute %d over %d slots" % (total, len(counts)))
    order = rand.shuffled(range(len(counts)))
    while remaining:
        progressed = False
        for i in order:
            if not remaining:
                break
            room = caps[i] - counts[i]
            if room <= 0:
                continue
            step = min(room, remaining, 1 + rand.below(max(1, room)))
            counts[i] += step
            remaining -= step
            progressed = True
        if not progressed:
            sys.exit("gen_model: no room left")
    return counts


def build_partition(index, prow, vocab, plain_shapes):
    pid, _name, suffix, ds_suffix, _rx, regions, n_services, gkey = prow
    if n_services == 0:
        return {}
    plan = PLANS[pid]
    rand = Rand(0x5EED + index)
    regs = [r for r, _ in regions]
    home = HOME[pid]
    services = fixed_services(pid, suffix, regions)

    # Ids: the global ones first, then the vocabulary in a fixed order.
    k = plan["kinds"]
    n_filler = n_services - len(services)
    ids = list(GLOBAL_FILLER[:k["glob"]])
    pool = [v for v in vocab if v not in services and v not in ids]
    if plan["kvarn_control"]:
        ids.append("kvarn-control")
    step = max(1, len(pool) // (n_filler - len(ids) + 1))
    for v in pool[::step] if pid != "zarq" else pool:
        if len(ids) == n_filler:
            break
        if v not in ids:
            ids.append(v)
    assert len(ids) == n_filler, (pid, len(ids), n_filler)

    # Kinds: the global ones, then one of each rare kind, then the rest.
    kinds = {}
    gl = ids[:k["glob"]]
    rest = [i for i in ids if i not in gl]
    rest = rest[:1] + rand.shuffled(rest[1:]) if plan["kvarn_control"] else rand.shuffled(rest)
    for i in gl:
        kinds[i] = "glob"
    cursor = 0

    def take(kind, n):
        nonlocal cursor
        for i in rest[cursor:cursor + n]:
            kinds[i] = kind
        cursor += n

    take("rwd", k["rwd"])        # kvarn-control comes first: regional with defaults
    take("mr", k["mr"])
    take("nr", k["nr"])
    take("pe", k["pe"])
    take("regional", k["regional"])
    assert cursor == len(rest), (pid, cursor, len(rest))

    filler = {}
    for sid in ids:
        s = new_service(sid)
        kind = kinds[sid]
        if kind == "glob":
            s["pe"], s["reg"] = gkey, 1
        elif kind == "pe":
            s["pe"] = gkey
        elif kind == "mr":
            s["reg"] = 2
        elif kind == "nr":
            s["reg"] = 1
        filler[sid] = s

    # Which services carry defaults.
    with_defaults = [i for i in ids if kinds[i] == "rwd"]
    with_defaults += [i for i in ids if kinds[i] == "mr"][:k["mr_def"]]
    with_defaults += [i for i in ids if kinds[i] == "glob"][:k["glob_def"]]

    # Variant plan: dual-stack services, FIPS services.
    regional_like = [i for i in ids if kinds[i] in ("regional", "rwd", "mr")]
    ds_services = []
    if plan["ds"]:
        cand = ["kvarn-control"] + [i for i in regional_like if i != "kvarn-control"]
        ds_services = cand[:len(plan["ds"])]
    ds_plan = dict(zip(ds_services, plan["ds"]))
    fips_ds = [i for i in ds_services if ds_plan[i][1] > 0]
    fips_ds += [i for i in ds_services if ds_plan[i][1] == 0][:plan["ds_fips"] - len(fips_ds)]
    glob_fips = [i for i in ids if kinds[i] == "glob"][:plan["glob_fips"]]
    others = [i for i in ids if i not in ds_services and i not in glob_fips
              and kinds[i] not in ("nr", "glob", "pe")]
    others += [i for i in ids if i not in glob_fips and kinds[i] in ("glob", "pe")]
    fips_services = fips_ds + glob_fips
    fips_services += others[:plan["fips_services"] - len(fips_services)]
    assert len(fips_services) == plan["fips_services"], pid

    # FIPS entry counts: the services without aliases take theirs first.
    no_alias = plan["no_alias"]
    no_alias_ids = [i for i in fips_services if i not in fips_ds and i not in glob_fips][:len(no_alias)]
    fips_count = {}
    fixed_total = 0
    for i, n in zip(no_alias_ids, no_alias):
        fips_count[i] = n
        fixed_total += n
    rest_f = [i for i in fips_services if i not in fips_count]
    caps = [min(8, len(regs)) if i in ds_services else len(regs) for i in rest_f]
    mins = [max(1, ds_plan.get(i, (0, 0))[1]) for i in rest_f]
    counts = distribute(rand, mins, caps, plan["fips"] - fixed_total)
    for i, n in zip(rest_f, counts):
        fips_count[i] = n
    if pid == "zarq":
        # One service offers FIPS everywhere: 28 + 28 + 28 aliases + one more.
        big = [i for i in rest_f if i not in fips_ds and i not in glob_fips][-1]
        donors = [i for i in rest_f if i != big and i not in fips_ds]
        d = 0
        while fips_count[big] < len(regs):
            donor = donors[d % len(donors)]
            d += 1
            if fips_count[donor] > 1:
                fips_count[donor] -= 1
                fips_count[big] += 1

    # Plain listed counts: at least the FIPS and dual-stack regions.
    listed_min = {}
    for i in ids:
        m = max(fips_count.get(i, 0), ds_plan.get(i, (0, 0))[0])
        if kinds[i] not in ("glob", "pe") and m == 0:
            m = 1
        listed_min[i] = m
    caps = [len(regs)] * len(ids)
    counts = distribute(rand, [listed_min[i] for i in ids], caps, plan["listed_plain"])
    plain_regions = {}
    for i, n in zip(ids, counts):
        start = rand.below(len(regs))
        order = regs[start:] + regs[:start]
        if i in fips_count and fips_count[i] == len(regs):
            order = regs
        plain_regions[i] = sorted(order[:n], key=regs.index)

    # Alias forms: suffix until its budget is spent, prefix for the rest.
    alias_form = {}
    suffix_left = plan["suffix"]
    for i in fips_services:
        if i in no_alias_ids:
            continue
        if fips_count[i] <= suffix_left and rand.below(4) == 0:
            alias_form[i] = "suffix"
            suffix_left -= fips_count[i]
        else:
            alias_form[i] = "prefix"
    # Spend what is left of the suffix budget on single-entry services.
    for i in fips_services:
        if suffix_left == 0:
            break
        if alias_form.get(i) == "prefix" and fips_count[i] <= suffix_left:
            alias_form[i] = "suffix"
            suffix_left -= fips_count[i]
    assert suffix_left == 0, (pid, suffix_left)

    # Listed entries.
    deprecated_left = plan["deprecated_listed"]
    for n, sid in enumerate(ids):
        s = filler[sid]
        e = s["endpoints"]
        pr = plain_regions[sid]
        fips_regs = pr[:fips_count.get(sid, 0)]
        ds_regs = pr[:ds_plan.get(sid, (0, 0))[0]]
        fds_regs = pr[:ds_plan.get(sid, (0, 0))[1]]
        us_gov_plain_fips = pid == "zarq-us-gov" and n % 3 == 0
        for j, r in enumerate(pr):
            if (n + j) % 11 == 0:
                e[(r, PLAIN)] = ep(hostname="%s.%s.%s" % (sid, r, suffix), region=r)
            elif (n + j) % 29 == 0 and sid == "kvarn-control":
                e[(r, PLAIN)] = ep(sigs=["kvarnv4"])
            else:
                e[(r, PLAIN)] = ep()
        for r in fips_regs:
            if sid in no_alias_ids:
                e[(r, FIPS)] = ep()
            elif us_gov_plain_fips:
                e[(r, FIPS)] = ep(hostname="%s.%s.%s" % (sid, r, suffix))
            else:
                e[(r, FIPS)] = ep(hostname="%s-fips.%s.%s" % (sid, r, suffix))
            if sid in alias_form:
                key = ("fips-" + r) if alias_form[sid] == "prefix" else (r + "-fips")
                scoped = r if (n + len(r)) % 27 else ""
                e[(key, PLAIN)] = ep(hostname=e[(r, FIPS)]["hostname"], region=scoped,
                                     deprecated=True)
        for r in ds_regs:
            if sid == "kvarn-control":
                e[(r, DS)] = ep(hostname="%s.dualstack.%s.%s" % (sid, r, suffix))
            else:
                e[(r, DS)] = ep(hostname="%s.%s.%s" % (sid, r, ds_suffix))
        for r in fds_regs:
            e[(r, FDS)] = ep(hostname="%s-fips.%s.%s" % (sid, r, ds_suffix))
        if deprecated_left and sid in fips_services and sid not in no_alias_ids and \
                sid not in fips_ds and len(fips_regs) >= 2:
            r = fips_regs[-1]
            e[(r, PLAIN)] = dict(e[(r, PLAIN)], deprecated=True)
            e[(r, FIPS)] = dict(e[(r, FIPS)], deprecated=True)
            deprecated_left -= 1
    assert deprecated_left == 0, pid

    # Global entries.
    pe_ids = [i for i in ids if filler[i]["pe"]]
    for n, sid in enumerate(pe_ids):
        scope = home
        if pid == "zarq" and n in (3, 7):
            scope = "us-west-2"
        if n == 5 and pid == "zarq":
            scope = ""      # the one partition endpoint without a signing region
        forms = ["%s.%s" % (sid, suffix),
                 "%s.%s.%s" % (sid, home, suffix),
                 "global.%s.%s" % (sid, suffix),
                 "%s-%s.%s" % (sid, pid.replace("zarq-", "") if pid != "zarq" else "global",
                               suffix)]
        if ds_suffix:
            forms.append("%s-global.%s" % (sid, ds_suffix))
        filler[sid]["endpoints"][(gkey, PLAIN)] = ep(hostname=forms[n % len(forms)], region=scope)
    for sid in glob_fips:
        host = ("%s-fips.%s" % (sid, suffix)) if pid == "zarq" else ("%s.%s" % (sid, suffix))
        filler[sid]["endpoints"][(gkey, FIPS)] = ep(hostname=host, region=home)
    if plan["glob_extra"]:
        sid = [i for i in ids if kinds[i] == "regional"][0]
        filler[sid]["endpoints"][(gkey, PLAIN)] = ep(hostname="%s.%s" % (sid, suffix),
                                                     region=home)

    # Other keys that contain "fips".
    fips_forms = [lambda s, r: "fips-" + gkey, lambda s, r: gkey + "-fips",
                  lambda s, r: "fips-api-" + r, lambda s, r: "api-fips-" + r,
                  lambda s, r: s + "-fips", lambda s, r: "fips." + r,
                  lambda s, r: "fips", lambda s, r: "Fips"]
    holders = [i for i in fips_services if i not in no_alias_ids]
    left = plan["other_fips"]
    live = plan["other_fips_live"]
    n = 0
    while left:
        sid = holders[n % len(holders)]
        e = filler[sid]["endpoints"]
        form = fips_forms[n % len(fips_forms)]
        r = plain_regions[sid][0] if plain_regions[sid] else home
        key = form(sid, r)
        n += 1
        if (key, PLAIN) in e:
            continue
        e[(key, PLAIN)] = ep(hostname="%s-fips.%s.%s" % (sid, r, suffix), region=r,
                             deprecated=live == 0 or left % 4 != 0)
        if not e[(key, PLAIN)]["deprecated"]:
            live -= 1
        left -= 1
    assert live == 0, (pid, live)

    # Pseudo-region pairs, sub-API keys and single words.
    pair_holders = [i for i in fips_services if i not in no_alias_ids and plain_regions[i]]
    holder = iter(pair_holders[len(pair_holders) // 2:] + pair_holders[:len(pair_holders) // 2])

    def pair(key_of):
        while True:
            sid = next(holder)
            r = plain_regions[sid][0]
            e = filler[sid]["endpoints"]
            key = key_of(sid, r)
            if (key, PLAIN) not in e and (key, FIPS) not in e:
                break
        e[(key, PLAIN)] = ep(region=r, deprecated=True)
        e[(key, FIPS)] = ep(hostname="%s-fips.%s.%s" % (sid, r, suffix), region=r,
                            deprecated=True)

    for j in range(plan["rw_pairs"]):
        pair(lambda s, r, j=j: (API_WORDS[j % len(API_WORDS)] + "-" + r) if j % 5 else
             (r + "-secondary"))
    for j in range(plan["dot_pairs"]):
        pair(lambda s, r, j=j: API_WORDS[j % len(API_WORDS)] + "." + r)
    for j in range(plan["single_pairs"]):
        pair(lambda s, r, j=j: [s, pid.replace("-", ""), "api"][j % 3])

    regional_ids = [i for i in ids if kinds[i] in ("regional", "rwd") and plain_regions[i]]
    spread = iter(regional_ids[::3] + regional_ids[1::3])
    def fresh(key_of):
        while True:
            sid = next(spread)
            key = key_of(sid)
            if (key, PLAIN) not in filler[sid]["endpoints"]:
                return sid, key

    for j in range(plan["rw_live"]):
        word = API_WORDS[j % len(API_WORDS)]
        sid, key = fresh(lambda sid: "%s-%s" % (word if word != "prod" else sid,
                                                plain_regions[sid][0]))
        r = plain_regions[sid][0]
        filler[sid]["endpoints"][(key, PLAIN)] = ep(hostname="%s.%s.%s.%s" % (word, sid, r, suffix),
                                                    region=r)
    for j in range(plan["rw_empty"]):
        sid, key = fresh(lambda sid: plain_regions[sid][0] + "-secondary")
        filler[sid]["endpoints"][(key, PLAIN)] = ep()
    for j in range(plan["dot_deprecated"]):
        sid, key = fresh(lambda sid: "old." + plain_regions[sid][0])
        r = plain_regions[sid][0]
        filler[sid]["endpoints"][(key, PLAIN)] = ep(hostname="%s.%s.%s" % (sid, r, suffix),
                                                           region=r, deprecated=True)
    for word in plan["single_other"]:
        sid, _ = fresh(lambda sid: {"local": "local", "sandbox": "sandbox"}.get(word, sid))
        e = filler[sid]["endpoints"]
        if word == "local":
            e[("local", PLAIN)] = ep(hostname="localhost:8000", protocols=["http"], region=home)
        elif word == "sandbox":
            e[("sandbox", PLAIN)] = ep(hostname="%s.sandbox.%s" % (sid, suffix))
        else:
            e[(sid, PLAIN)] = ep(hostname="%s.%s" % (sid, suffix), region=home)

    # Service defaults.
    fips_default_ids = [i for i in with_defaults if i != "kvarn-control"][:plan["fips_defaults"]]
    ds_suffix_ids = fips_default_ids[:plan["ds_suffix_defaults"]]
    for n, sid in enumerate(with_defaults):
        s = filler[sid]
        if sid == "kvarn-control":
            s["defaults"][PLAIN] = ep(protocols=["https"] if pid == "zarq-us-gov" else
                                      ["http", "https"], sigs=["kvarnv4"])
            s["defaults"][DS] = ep(hostname="{service}.dualstack.{region}.{dnsSuffix}",
                                   dns=suffix, protocols=["http", "https"], sigs=["kvarnv4"])
            if pid != "zarq-cn":
                s["defaults"][FDS] = ep(hostname="{service}-fips.dualstack.{region}.{dnsSuffix}",
                                        dns=suffix, protocols=["http", "https"], sigs=["kvarnv4"])
            continue
        if sid in ds_suffix_ids:
            s["defaults"][PLAIN] = ep(dns=ds_suffix)
            s["defaults"][FIPS] = ep(hostname="{service}-fips.{region}.{dnsSuffix}", dns=ds_suffix)
            continue
        shape = plain_shapes.pop(0)
        if shape == "protocols":
            d = ep(protocols=["https"] if n % 3 else ["http", "https"])
        elif shape == "empty":
            d = ep()
        elif shape == "cred_service":
            d = ep(service=SIGNING_NAMES[n % len(SIGNING_NAMES)])
        elif shape == "protocols_cred":
            d = ep(protocols=["https"], service=SIGNING_NAMES[n % len(SIGNING_NAMES)])
        elif shape == "protocols_ssl":
            d = ep(protocols=["http", "https"],
                   ssl=["{region}.queue.{dnsSuffix}", "{region}.{service}.{dnsSuffix}",
                        "%s.%s" % (sid, suffix)][n % 3])
        elif shape == "protocols_v2":
            d = ep(protocols=["https"], sigs=["v2"])
        else:
            d = ep(hostname="%s.{region}.%s" % (sid, suffix), protocols=["https"],
                   service=SIGNING_NAMES[0])
        s["defaults"][PLAIN] = d
        if sid in fips_default_ids:
            if pid == "zarq-us-gov":
                j = fips_default_ids.index(sid) - len(ds_suffix_ids)
                if j == 0:
                    host = "%s.%s" % (sid, suffix)
                elif j < 24:
                    host = "%s.{region}.{dnsSuffix}" % sid
                else:
                    host = "%s-fips.{region}.{dnsSuffix}" % sid
            elif pid in ("zarq-iso", "zarq-iso-b"):
                host = "%s.{region}.{dnsSuffix}" % sid
            else:
                host = ["%s-fips.{region}.{dnsSuffix}", "fips.%s.{region}.{dnsSuffix}"][n % 2] % sid
            extra = {}
            if n % 8 == 1:
                extra = dict(protocols=["https"])
            elif n % 8 == 5:
                extra = dict(service=SIGNING_NAMES[n % len(SIGNING_NAMES)])
            s["defaults"][FIPS] = ep(hostname=host, **extra)

    services.update(filler)
    return services


# ------------------------------------------------------------------ output
#
# The tables hold no pointers: texts are offsets into one pool, lists are
# indexes into a fixed list table, rows refer to each other by index. Every
# row carries a comment with its texts, so a diff shows what changed.

def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


LIST_TABLE = [(), ("https",), ("http", "https"), ("http",), ("v4",), ("v2",), ("v2", "v4"),
              ("kvarnv4",), ("kvarn", "kvarnv4")]
LIST_NAMES = ["textList{}", "kProtocolsHttps", "kProtocolsHttpHttps", "kProtocolsHttp",
              "kSignaturesV4", "kSignaturesV2", "kSignaturesV2V4", "kSignaturesKvarnV4",
              "kSignaturesKvarnKvarnV4"]
VARIANT_CODE = {PLAIN: 0, DS: 1, FIPS: 2, FDS: 3}
VARIANT_TEXT = {PLAIN: "plain", DS: "dual-stack", FIPS: "fips", FDS: "fips+dual-stack"}


def endpoint_text(e):
    parts = []
    for field, name in (("hostname", "host"), ("region", "scope region"),
                        ("service", "scope service"), ("dns", "dns suffix"), ("ssl", "ssl name")):
        if e[field]:
            parts.append("%s %s" % (name, e[field]))
    if e["protocols"]:
        parts.append("protocols " + ",".join(e["protocols"]))
    if e["sigs"]:
        parts.append("signatures " + ",".join(e["sigs"]))
    if e["deprecated"]:
        parts.append("deprecated")
    return "; ".join(parts) if parts else "empty"


class Pool:
    def __init__(self):
        self.offsets = {}
        self.texts = []
        self.size = 0

    def ref(self, text):
        if not text:
            return "{}"
        if text not in self.offsets:
            self.offsets[text] = self.size
            self.texts.append(text)
            self.size += len(text)
        return "{%d, %d}" % (self.offsets[text], len(text))


class Bodies:
    def __init__(self, pool):
        self.pool = pool
        self.index = {}
        self.rows = []

    def ref(self, e):
        key = endpoint_text(e)
        if key not in self.index:
            self.index[key] = len(self.rows)
            p = self.pool
            row = "{%s, %s, %s, %s, %s, %d, %d, %d}," % (
                p.ref(e["hostname"]), p.ref(e["region"]), p.ref(e["service"]), p.ref(e["dns"]),
                p.ref(e["ssl"]), LIST_TABLE.index(e["protocols"]), LIST_TABLE.index(e["sigs"]),
                2 if e["deprecated"] else 0)
            self.rows.append((row, key))
        return self.index[key]


def fnv1a(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def service_slots(ids):
    """The open-addressing index of a partition's sorted service ids."""
    if not ids:
        return []
    size = 1
    while size < 2 * len(ids):
        size *= 2
    slots = [0] * size
    for i, sid in enumerate(ids):
        at = fnv1a(sid) & (size - 1)
        while slots[at]:
            at = (at + 1) & (size - 1)
        slots[at] = i + 1
    return slots


def sort_key(key):
    return (key[0].encode(), VARIANT_CODE[key[1]])


HEADER = "// Generated by gen_model.py; do not edit.\n"


def write(out_dir, name, text):
    with open(os.path.join(out_dir, name), "w", encoding="ascii", newline="\n") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    args = ap.parse_args()

    vocab = service_vocabulary()
    plain_shapes = list(PLAIN_DEFAULT_SHAPES)
    model = []
    for i, prow in enumerate(PARTITIONS):
        model.append((prow, build_partition(i, prow, vocab, plain_shapes)))
    assert not plain_shapes, len(plain_shapes)

    pool = Pool()
    bodies = Bodies(pool)
    bodies.ref(ep())  # body 0: the empty endpoint

    # Entry chunks of whole services, ENTRIES_PER_FILE rows or fewer each.
    chunks = [[]]
    placement = {}  # (partition index, service id) -> (chunk, first, count)
    for pi, (prow, services) in enumerate(model):
        for sid in sorted(services, key=lambda s: s.encode()):
            rows = services[sid]["endpoints"]
            if len(chunks[-1]) + len(rows) > ENTRIES_PER_FILE:
                chunks.append([])
            chunk = chunks[-1]
            placement[(pi, sid)] = (len(chunks) - 1, len(chunk), len(rows))
            for key in sorted(rows, key=sort_key):
                chunk.append("    {%s, %d, %d},  // %s %s %s %s\n" % (
                    pool.ref(key[0]), VARIANT_CODE[key[1]], bodies.ref(rows[key]),
                    prow[0], sid, key[0], VARIANT_TEXT[key[1]]))

    decl = [HEADER, "// Declarations shared by the generated model sources.\n#pragma once\n\n",
            '#include "zarqsdk/zarq/endpoints/model.h"\n\n',
            "namespace zarq::endpoints::generated {\n\n",
            "extern const char kPool[];\n"]
    for ci, chunk in enumerate(chunks):
        decl.append("extern const entryRow kEntries%d[%d];\n" % (ci + 1, len(chunk)))
    decl.append("\n}  // namespace zarq::endpoints::generated\n")

    for ci, chunk in enumerate(chunks):
        write(args.out, "model_gen_entries_%d.cc" % (ci + 1), "".join(
            [HEADER, '#include "zarqsdk/zarq/endpoints/model_gen.h"\n\n',
             "namespace zarq::endpoints::generated {\n\n",
             "// Region key (pool offset, length), variant, body.\n",
             "constexpr entryRow kEntries%d[%d] = {\n" % (ci + 1, len(chunk))] + chunk +
            ["};\n\n}  // namespace zarq::endpoints::generated\n"]))

    # Partitions, regions, defaults and services.
    t = [HEADER, '#include "zarqsdk/zarq/endpoints/model_gen.h"\n\n',
         "namespace zarq::endpoints::generated {\nnamespace {\n\n"]
    regions_rows, services_rows, defaults_rows, partition_rows = [], [], [], []
    slot_rows = []
    for pi, (prow, services) in enumerate(model):
        pid, name, suffix, ds_suffix, rx, regions, _n, _g = prow
        t.append("constinit regionRegex kRegex%d{%s};\n" % (pi, cstr(rx)))
        dflt = [(PLAIN, ep(hostname="{service}.{region}.{dnsSuffix}", protocols=["https"],
                           sigs=["v4"]))]
        if ds_suffix:
            dflt.append((DS, ep(hostname="{service}.{region}.{dnsSuffix}", dns=ds_suffix,
                                protocols=["https"], sigs=["v4"])))
        dflt.append((FIPS, ep(hostname="{service}-fips.{region}.{dnsSuffix}", dns=suffix,
                              protocols=["https"], sigs=["v4"])))
        if ds_suffix:
            dflt.append((FDS, ep(hostname="{service}-fips.{region}.{dnsSuffix}", dns=ds_suffix,
                                 protocols=["https"], sigs=["v4"])))
        d_first = len(defaults_rows)
        for v, e in dflt:
            defaults_rows.append("    {%d, %d},  // %s defaults %s\n" % (
                VARIANT_CODE[v], bodies.ref(e), pid, VARIANT_TEXT[v]))
        r_first = len(regions_rows)
        for rid, desc in sorted(regions, key=lambda r: r[0].encode()):
            regions_rows.append("    {%s, %s},  // %s %s: %s\n" % (pool.ref(rid), pool.ref(desc),
                                                                   pid, rid, desc))
        s_first = len(services_rows)
        for sid in sorted(services, key=lambda s: s.encode()):
            s = services[sid]
            sd_first = len(defaults_rows)
            for v in sorted(s["defaults"], key=lambda v: VARIANT_CODE[v]):
                defaults_rows.append("    {%d, %d},  // %s %s %s\n" % (
                    VARIANT_CODE[v], bodies.ref(s["defaults"][v]), pid, sid, VARIANT_TEXT[v]))
            chunk, first, count = placement[(pi, sid)]
            services_rows.append("    {%s, %s, %d, %d, %d, %d, %d, %d},  // %s %s%s%s\n" % (
                pool.ref(sid), pool.ref(s["pe"]), s["reg"], sd_first,
                len(defaults_rows) - sd_first, chunk, first, count, pid, sid,
                (" partition endpoint " + s["pe"]) if s["pe"] else "",
                {0: "", 1: " not regionalized", 2: " regionalized"}[s["reg"]]))
        slots = service_slots(sorted(services, key=lambda s: s.encode()))
        slot_first = sum(len(r) for r in slot_rows)
        slot_rows.append(slots)
        partition_rows.append("    {%s, %s, %s, &kRegex%d, %d, %d, %d, %d, %d, %d, %d, %d, &kModel},"
                              "  // %s\n" % (
                                  pool.ref(pid), pool.ref(name), pool.ref(suffix), pi, d_first,
                                  len(dflt), r_first, len(regions), s_first, len(services),
                                  slot_first, len(slots), pid))

    t.append("\nconstexpr textList kLists[] = {%s};\n" % ", ".join(LIST_NAMES))
    t.append("\n// Host, scope region, scope service, DNS suffix, SSL name, protocols,"
             " signatures, deprecated.\nconstexpr endpointRow kBodies[] = {\n")
    for i, (row, key) in enumerate(bodies.rows):
        t.append("    %s  // %d: %s\n" % (row, i, key))
    t.append("};\n\n// Variant, body.\nconstexpr defaultRow kDefaults[] = {\n")
    t += defaults_rows
    t.append("};\n\n// Id, description.\nconstexpr regionRow kRegions[] = {\n")
    t += regions_rows
    t.append("};\n\n// Id, partition endpoint, regionalized, defaults (first, count), entries"
             " (chunk, first, count).\nconstexpr serviceRow kServices[] = {\n")
    t += services_rows
    t.append("};\n\n// The service index of each partition (0: empty, else 1 + position).\n"
             "constexpr uint16_t kServiceSlots[] = {\n")
    for pi, slots in enumerate(slot_rows):
        t.append("    // %s\n" % PARTITIONS[pi][0])
        for i in range(0, len(slots), 16):
            t.append("    %s,\n" % ", ".join(str(v) for v in slots[i:i + 16]))
    t.append("};\n\nconstexpr std::span<const entryRow> kChunks[] = {%s};\n\n}  // namespace\n\n" %
             ", ".join("kEntries%d" % (i + 1) for i in range(len(chunks))))
    t.append("constexpr modelData kModel{kPool,    kLists,    kBodies,  kDefaults,\n"
             "                            kChunks, kRegions, kServices, kServiceSlots};\n\n"
             "namespace {\n\n")
    t.append("// Id, name, DNS suffix, pattern, defaults, regions and services (first, count).\n"
             "constexpr partition kPartitionList[] = {\n")
    t += partition_rows
    t.append("};\n\n")
    t.append("constexpr std::string_view kGlobalServiceList[] = {\n")
    for sid in sorted(["ivrix", "nodrametadata"] + GLOBAL_IDS):
        t.append("    %s,\n" % cstr(sid))
    t.append("};\n\nconstexpr std::string_view kIvrixLegacyRegionList[] = {\n")
    for r in IVRIX_LEGACY:
        t.append("    %s,\n" % cstr(r))
    t.append("};\n\n}  // namespace\n\n")
    t.append("constexpr std::span<const partition> kPartitions = kPartitionList;\n")
    t.append("constexpr std::span<const std::string_view> kGlobalServices = kGlobalServiceList;\n")
    t.append("constexpr std::span<const std::string_view> kIvrixLegacyRegions = "
             "kIvrixLegacyRegionList;\n")
    t.append('constexpr std::string_view kKvarnLegacyRegion = "zi-voro-1";\n')
    t.append("\n}  // namespace zarq::endpoints::generated\n")
    write(args.out, "model_gen_partitions.cc", "".join(t))

    # The pool: every text once, one per line.
    pt = [HEADER, '#include "zarqsdk/zarq/endpoints/model_gen.h"\n\n',
          "namespace zarq::endpoints::generated {\n\n", "constexpr char kPool[] =\n"]
    offset = 0
    for text in pool.texts:
        pt.append("    %s  // %d\n" % (cstr(text), offset))
        offset += len(text)
    pt.append("    \"\";\n\n}  // namespace zarq::endpoints::generated\n")
    write(args.out, "model_gen_pool.cc", "".join(pt))
    write(args.out, "model_gen.h", "".join(decl))

    # Remove chunks left from an earlier, longer run.
    n = len(chunks) + 1
    while os.path.exists(os.path.join(args.out, "model_gen_entries_%d.cc" % n)):
        os.remove(os.path.join(args.out, "model_gen_entries_%d.cc" % n))
        n += 1


if __name__ == "__main__":
    main()
