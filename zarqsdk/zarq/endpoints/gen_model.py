#!/usr/bin/env python3
"""Writes the built-in endpoint model as constant C++ tables.

    gen_model.py [--out DIR]      (default: the folder of this script)

The output is deterministic: the same script writes the same bytes. The
rows of ivrix, kvarn, portal.sso and oidc are the cloud's; the other
services are filler rows of the same shapes whose numbers are those of the
cloud's model: services per partition and their kinds, the fewest and most
entries of a service, defaults and their field sets, entries per kind of
region key, variant and deprecation, FIPS aliases, the fields entries set
and their combinations, host-name shapes, and the value lists. The home
region of the standard partition is zi-voro-1. Host names use the reserved
".test" domains.

Files written:
  model_gen.h              declarations shared by the generated sources
  model_gen_pool.cc        the text pool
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
# The other services are filler rows. A partition's filler is built in two
# passes: first its structure (which services, of which kind, with which
# region keys and variants), then the bodies of the entries (which fields
# each sets). Every number below is one of the model's: together with the
# four services above they give its counts of services, kinds, defaults,
# entries by key kind and variant, fields, field combinations, host shapes
# and value lists.
#
# Structure, per partition:
#   kinds         filler services by kind (regional, regional with defaults,
#                 marked regionalized (and how many of those carry defaults),
#                 not regionalized, global (and how many with defaults),
#                 partition endpoint with regionalization unset)
#   max_entries   the most entries one service has (exactly one has them)
#   listed_plain  plain entries on listed regions
#   kc            kvarn-control: plain, dual-stack, FIPS+dual-stack and FIPS
#                 entries
#   ds            the other dual-stack services: (dual-stack, FIPS+dual-stack,
#                 FIPS entries, whether the hosts use another stem)
#   fips          FIPS entries on listed regions, and how they are split:
#                 services, the services without aliases (count, host kind),
#                 the one service with FIPS in every region, the FIPS entries
#                 of the services whose FIPS template puts "fips" into the id
#                 ("stem") or writes the ordinary host ("ordinary")
#   suffix        aliases keyed "<region>-fips": services and entries (the
#                 other aliases are keyed "fips-<region>")
#   glob_fips     global services with a FIPS entry under the global key (and
#                 how many of them have FIPS entries on listed regions too)
#   pair_only     services whose only FIPS entries are pseudo-region pairs
#   other_fips    other keys that contain "fips": (global FIPS host, the
#                 ordinary FIPS host, a stem's FIPS host), and how many are live
#   rw_pairs ...  pseudo-region keys: deprecated pairs (a region with a word,
#                 a word and a dot, a single word), live entries, empty ones,
#                 deprecated dotted ones, and single words of their own

PLANS = {
    "zarq": dict(
        kinds=dict(regional=241, rwd=48, mr=2, mr_def=1, nr=1, glob=16, glob_def=4, pe=1),
        max_entries=85, listed_plain=5009,
        kc=dict(plain=28, ds=17, fds=5, fips=5),
        ds=[(28, 5, 8, False), (28, 5, 8, False), (28, 4, 6, False), (19, 0, 3, True),
            (14, 0, 2, False), (13, 0, 1, True), (12, 0, 1, False)],
        fips=dict(total=718, services=165, no_alias=[(5, "hostless"), (4, "hostless"), (4, "ds")],
                  big=28, stem=[8, 7, 6, 5, 5, 4, 4, 3, 3, 2], ordinary=0, css_aliases=7,
                  hostless_aliased=9, deprecated_listed=3, unscoped_aliases=36),
        suffix=(36, 145), glob_fips=(6, 0), pair_only=3,
        other_fips=dict(global_host=5, std=24, stem=20, live=6),
        ds_suffix_plain=[28, 28, 28, 25],
        rw_pairs=16, rw_live=28, rw_empty=6, dot_pairs=9, dot_deprecated=2,
        single_pairs=4, single_other=["local"],
        # Global entries: hosts without a region, regional hosts of the home
        # region, other stems without a region.
        global_forms=dict(bare=8, home=8, stem=2),
        fips_defaults=dict(ds=4, fips_in=10, ordinary=0, fixed=0)),
    "zarq-cn": dict(
        kinds=dict(regional=105, rwd=25, mr=3, mr_def=3, nr=0, glob=8, glob_def=0, pe=1),
        max_entries=6, listed_plain=251,
        kc=dict(plain=2, ds=2, fds=0, fips=0),
        ds=[(2, 0, 0, False)] * 8,
        fips=dict(total=8, services=4, no_alias=[], big=0, stem=[], ordinary=0, css_aliases=0,
                  hostless_aliased=0, deprecated_listed=0, unscoped_aliases=0),
        suffix=(0, 0), glob_fips=(0, 0), pair_only=0,
        other_fips=dict(global_host=0, std=0, stem=0, live=0),
        ds_suffix_plain=[2, 2, 2, 2],
        rw_pairs=0, rw_live=0, rw_empty=0, dot_pairs=0, dot_deprecated=0,
        single_pairs=0, single_other=[],
        global_forms=dict(bare=2, home=5, stem=2),
        fips_defaults=dict(ds=4, fips_in=0, ordinary=0, fixed=0)),
    "zarq-us-gov": dict(
        kinds=dict(regional=110, rwd=47, mr=2, mr_def=2, nr=0, glob=4, glob_def=0, pe=1),
        max_entries=13, listed_plain=287,
        kc=dict(plain=2, ds=2, fds=2, fips=2),
        ds=[(2, 2, 2, False)] * 4 + [(2, 0, 2, False)] * 3 + [(2, 0, 0, False)],
        fips=dict(total=208, services=105, no_alias=[], big=0, stem=[2] * 7, ordinary=93,
                  css_aliases=0, hostless_aliased=0, deprecated_listed=0, unscoped_aliases=0),
        suffix=(34, 67), glob_fips=(4, 1), pair_only=0,
        other_fips=dict(global_host=0, std=12, stem=9, live=5),
        ds_suffix_plain=[2, 2, 2, 2],
        rw_pairs=5, rw_live=3, rw_empty=1, dot_pairs=2, dot_deprecated=0,
        single_pairs=2, single_other=["local", "sandbox", "live"],
        global_forms=dict(bare=0, home=2, stem=3),
        fips_defaults=dict(ds=4, fips_in=7, ordinary=23, fixed=1)),
    "zarq-iso": dict(
        kinds=dict(regional=58, rwd=7, mr=0, mr_def=0, nr=0, glob=2, glob_def=0, pe=1),
        max_entries=9, listed_plain=113, kc=None, ds=[],
        fips=dict(total=10, services=5, no_alias=[], big=0, stem=[], ordinary=0, css_aliases=0,
                  hostless_aliased=0, deprecated_listed=0, unscoped_aliases=0),
        suffix=(2, 4), glob_fips=(0, 0), pair_only=0,
        other_fips=dict(global_host=0, std=2, stem=0, live=0),
        ds_suffix_plain=[],
        rw_pairs=0, rw_live=0, rw_empty=0, dot_pairs=0, dot_deprecated=0,
        single_pairs=1, single_other=[],
        global_forms=dict(bare=1, home=2, stem=0),
        fips_defaults=dict(ds=0, fips_in=0, ordinary=1, fixed=0)),
    "zarq-iso-b": dict(
        kinds=dict(regional=45, rwd=10, mr=0, mr_def=0, nr=0, glob=2, glob_def=0, pe=1),
        max_entries=6, listed_plain=55, kc=None, ds=[],
        fips=dict(total=5, services=5, no_alias=[], big=0, stem=[], ordinary=0, css_aliases=0,
                  hostless_aliased=0, deprecated_listed=0, unscoped_aliases=0),
        suffix=(2, 2), glob_fips=(0, 0), pair_only=0,
        other_fips=dict(global_host=0, std=2, stem=0, live=0),
        ds_suffix_plain=[],
        rw_pairs=0, rw_live=0, rw_empty=0, dot_pairs=0, dot_deprecated=0,
        single_pairs=1, single_other=[],
        global_forms=dict(bare=1, home=2, stem=0),
        fips_defaults=dict(ds=0, fips_in=0, ordinary=1, fixed=0)),
}

# The bodies of the filler's plain entries on listed regions, beyond the
# empty ones: (partition, group, entries). Groups:
#   ds_suffix   the services moved to the dual-stack suffix spell their
#               hosts on it and sign for their own region
#   own         the ordinary host, signing for the entry's own region
#   pinned      the ordinary host, signing for the home region
#   stem        another stem's host, signing for the entry's own region
#   host        the ordinary host alone
#   host_ssl    the ordinary host, a protocol list and a common name
#   protocols   a protocol list alone; with a common name; with the own
#               region to sign for
PLAIN_GROUPS = [
    ("zarq", "own", 60), ("zarq-cn", "own", 11), ("zarq-us-gov", "own", 12),
    ("zarq", "pinned", 96), ("zarq-iso", "pinned", 8),
    ("zarq", "stem", 38), ("zarq", "host", 24), ("zarq", "host_ssl", 2),
    ("zarq", "protocols", 43), ("zarq", "protocols_ssl", 5), ("zarq", "protocols_scoped", 4),
]
# Protocol lists handed out in turn to the entries of the groups with one,
# and the common names of the entries with one.
ENTRY_PROTOCOLS = [("https",)] * 34 + [("http", "https")] * 23
ENTRY_SSL = (["{service}.{region}.{dnsSuffix}"] * 3 + ["queue.{dnsSuffix}"] * 2 +
             ["{service}.{dnsSuffix}"] * 2 + ["{region}.queue.{dnsSuffix}"])

# Field sets of the plain defaults of filler services, handed out in turn.
PLAIN_DEFAULT_SHAPES = (["protocols"] * 67 + ["empty"] * 31 + ["cred_service"] * 17 +
                        ["protocols_cred"] * 8 + ["protocols_ssl"] * 7 + ["protocols_v2"] * 1 +
                        ["hostname_full"] * 1)
# Protocol lists of the plain "protocols" defaults and the FIPS defaults with
# protocols, handed out in turn.
DEFAULT_PROTOCOLS = [("http", "https")] * 24 + [("https",)] * 50
SSL_DEFAULTS = ["{region}.queue.{dnsSuffix}"] * 3 + ["{region}.{service}.{dnsSuffix}", "fixed"] + \
    ["fixed"] * 2
# The extra field of the FIPS defaults that are neither on the dual-stack
# suffix nor plain templates: protocols (7), a signing name (5), nothing.
FIPS_DEFAULT_EXTRA = ["protocols", "service"] * 5 + ["protocols"] * 2
SIGNING_NAMES = ["opsdesk", "metering", "identity", "catalog", "mesh", "ledger", "vision",
                 "relay", "signal", "lake"]
API_WORDS = ["api", "data", "registry", "ingest", "ui", "prod"]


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


def stem(sid):
    """Another stem for a service's hosts: a related service's id, or a word
    before the id."""
    return sid.split("-")[0] if "-" in sid else "api." + sid


def fips_stem(sid, n):
    """The id with "fips" put before it or inside it."""
    if "-" in sid and n % 2:
        a, b = sid.split("-", 1)
        return "%s-fips-%s" % (a, b)
    return "fips." + sid


class Filler:
    """The filler services of one partition."""

    def __init__(self, index, prow, vocab, shared, fixed):
        self.pid, _name, self.suffix, self.ds_suffix, _rx, regions, self.n_services, \
            self.gkey = prow
        self.plan = PLANS[self.pid]
        self.rand = Rand(0x5EED + index)
        self.regs = [r for r, _ in regions]
        self.home = HOME[self.pid]
        self.fixed = fixed
        self.shared = shared
        self.role = {}        # id -> special role
        self.style = {}       # id -> FIPS host style
        self.entries = {}     # id -> {(key, variant): endpoint}
        self.cat = {}         # (id, key, variant) -> category
        self.choose_ids(vocab)
        self.assign_kinds()
        self.assign_defaults()
        self.plan_variants()
        self.plan_plain()
        self.place_listed()
        self.place_global()
        self.place_other_fips()
        self.place_pseudo()
        self.fill_plain_bodies()
        self.check()

    # ------------------------------------------------------------ structure

    def choose_ids(self, vocab):
        k = self.plan["kinds"]
        n_filler = self.n_services - len(self.fixed)
        ids = list(GLOBAL_FILLER[:k["glob"]])
        pool = [v for v in vocab if v not in self.fixed and v not in ids]
        if self.plan["kc"]:
            ids.append("kvarn-control")
        step = max(1, len(pool) // (n_filler - len(ids) + 1))
        for v in pool[::step] if self.pid != "zarq" else pool:
            if len(ids) == n_filler:
                break
            if v not in ids:
                ids.append(v)
        assert len(ids) == n_filler, (self.pid, len(ids), n_filler)
        self.ids = ids

    def assign_kinds(self):
        k = self.plan["kinds"]
        gl = self.ids[:k["glob"]]
        rest = [i for i in self.ids if i not in gl]
        rest = rest[:1] + self.rand.shuffled(rest[1:]) if self.plan["kc"] else \
            self.rand.shuffled(rest)
        self.kind = {i: "glob" for i in gl}
        cursor = 0
        for kind in ("rwd", "mr", "nr", "pe", "regional"):   # kvarn-control: with defaults
            for i in rest[cursor:cursor + k[kind]]:
                self.kind[i] = kind
            cursor += k[kind]
        assert cursor == len(rest), (self.pid, cursor, len(rest))
        self.svc = {}
        for sid in self.ids:
            s = new_service(sid)
            kind = self.kind[sid]
            if kind == "glob":
                s["pe"], s["reg"] = self.gkey, 1
            elif kind == "pe":
                s["pe"] = self.gkey
            elif kind == "mr":
                s["reg"] = 2
            elif kind == "nr":
                s["reg"] = 1
            self.svc[sid] = s
            self.entries[sid] = s["endpoints"]
        if self.plan["kc"]:
            self.role["kvarn-control"] = "kc"

    def of_kind(self, *kinds):
        return [i for i in self.ids if self.kind[i] in kinds]

    def free(self, ids):
        """The ids without a role yet, in a fixed shuffled order."""
        return [i for i in ids if i not in self.role]

    def take(self, ids, n, role):
        got = self.free(ids)[:n]
        assert len(got) == n, (self.pid, role, len(got), n)
        for i in got:
            self.role[i] = role
        return got

    def assign_defaults(self):
        k = self.plan["kinds"]
        pid, suffix = self.pid, self.suffix
        with_defaults = self.of_kind("rwd")
        with_defaults += self.of_kind("mr")[:k["mr_def"]]
        with_defaults += self.of_kind("glob")[:k["glob_def"]]
        self.with_defaults = with_defaults
        fd = self.plan["fips_defaults"]
        others = [i for i in with_defaults if i != "kvarn-control"]
        self.ds_class = others[:fd["ds"]]
        rest = others[fd["ds"]:]
        fips_in = rest[:fd["fips_in"]]
        ordinary = rest[fd["fips_in"]:fd["fips_in"] + fd["ordinary"]]
        fixed = rest[fd["fips_in"] + fd["ordinary"]:][:fd["fixed"]]
        for i in self.ds_class:
            self.role[i] = "ds_class"
        for i in fips_in:
            self.style[i] = "stem"
        for i in ordinary:
            self.style[i] = "ordinary"
        self.fips_default = {}
        for n, sid in enumerate(with_defaults):
            s = self.svc[sid]
            if sid == "kvarn-control":
                s["defaults"][PLAIN] = ep(protocols=["https"] if pid == "zarq-us-gov" else
                                          ["http", "https"], sigs=["kvarnv4"])
                s["defaults"][DS] = ep(hostname="{service}.dualstack.{region}.{dnsSuffix}",
                                       dns=suffix, protocols=["http", "https"], sigs=["kvarnv4"])
                if pid != "zarq-cn":
                    s["defaults"][FDS] = ep(
                        hostname="{service}-fips.dualstack.{region}.{dnsSuffix}", dns=suffix,
                        protocols=["http", "https"], sigs=["kvarnv4"])
                continue
            if sid in self.ds_class:
                s["defaults"][PLAIN] = ep(dns=self.ds_suffix)
                s["defaults"][FIPS] = ep(hostname="{service}-fips.{region}.{dnsSuffix}",
                                         dns=self.ds_suffix)
                continue
            shape = self.shared.plain_shapes.pop(0)
            if shape == "protocols":
                d = ep(protocols=self.shared.default_protocols.pop(0))
            elif shape == "empty":
                d = ep()
            elif shape == "cred_service":
                d = ep(service=self.shared.signing_name())
            elif shape == "protocols_cred":
                d = ep(protocols=["https"], service=self.shared.signing_name())
            elif shape == "protocols_ssl":
                ssl = self.shared.ssl_defaults.pop(0)
                d = ep(protocols=["http", "https"],
                       ssl="%s.%s" % (sid, suffix) if ssl == "fixed" else ssl)
            elif shape == "protocols_v2":
                d = ep(protocols=["https"], sigs=["v2"])
            else:
                d = ep(hostname="%s.{region}.%s" % (sid, suffix), protocols=["https"],
                       service=self.shared.signing_name())
            s["defaults"][PLAIN] = d
            host = None
            if sid in fips_in:
                host = "%s.{region}.{dnsSuffix}" % fips_stem(sid, fips_in.index(sid))
            elif sid in ordinary:
                host = "%s.{region}.{dnsSuffix}" % sid
            elif sid in fixed:
                host = "%s.%s" % (sid, suffix)
            if host:
                extra = {}
                x = self.shared.fips_extra()
                if x == "protocols":
                    extra = dict(protocols=self.shared.default_protocols.pop())
                elif x == "service":
                    extra = dict(service=self.shared.signing_name())
                s["defaults"][FIPS] = ep(hostname=host, **extra)
        self.fips_in = fips_in

    def plan_variants(self):
        """The dual-stack services and the FIPS entry count of each service."""
        plan, f = self.plan, self.plan["fips"]
        regs = self.regs
        self.ds_n, self.fds_n, self.fips_n = {}, {}, {}
        self.ds_stem = set()
        regional_like = self.free(self.of_kind("regional", "rwd", "mr"))
        if plan["kc"]:
            kc = plan["kc"]
            self.ds_n["kvarn-control"] = kc["ds"]
            self.fds_n["kvarn-control"] = kc["fds"]
            if kc["fips"]:
                self.fips_n["kvarn-control"] = kc["fips"]
        for sid, (ds, fds, fips, stem_hosts) in zip(
                self.take([i for i in regional_like if i not in self.style],
                          len(plan["ds"]), "ds"), plan["ds"]):
            self.ds_n[sid] = ds
            if fds:
                self.fds_n[sid] = fds
            if fips:
                self.fips_n[sid] = fips
            if stem_hosts:
                self.ds_stem.add(sid)
        # Services without aliases: the first with a dual-stack suffix when
        # their hosts are on it, plain regional ones otherwise.
        self.no_alias = set()
        for n, kind in f["no_alias"]:
            if kind == "ds":
                sid = self.ds_class[0]
                self.style[sid] = "ds"
            else:
                sid = self.take(self.of_kind("regional"), 1, "no_alias")[0]
                self.style[sid] = "hostless"
            self.fips_n[sid] = n
            self.no_alias.add(sid)
        if f["big"]:
            self.big = self.take(self.of_kind("regional"), 1, "big")[0]
            self.fips_n[self.big] = f["big"]
        else:
            self.big = None
        for sid, n in zip(self.fips_in, f["stem"]):
            self.fips_n[sid] = n
        if f["css_aliases"]:
            free = self.free(self.of_kind("regional"))
            self.css_service = ([i for i in free if i.endswith("-data")] + free)[0]
            self.role[self.css_service] = "css"
            self.fips_n[self.css_service] = f["css_aliases"]
        # Global services: FIPS under the global key, and one with one entry.
        glob = self.of_kind("glob")
        n_gf, n_gf_listed = plan["glob_fips"]
        self.glob_fips = glob[:n_gf]
        self.min_service = glob[n_gf] if len(glob) > n_gf else self.of_kind("pe")[0]
        self.role[self.min_service] = "min"
        for sid in self.glob_fips[:n_gf_listed]:
            self.fips_n[sid] = 1
        self.pair_only = self.take(self.of_kind("regional"), plan["pair_only"], "pair_only")
        # The other FIPS services share what is left.
        others = [i for i in self.free(self.of_kind("regional", "rwd", "mr", "pe"))
                  if i not in self.fips_n and i not in self.ds_class and i not in self.style]
        if self.pid == "zarq-us-gov":
            others = [i for i in self.style if self.style[i] in ("ordinary", "stem")
                      and i not in self.fips_n] + \
                [i for i in self.with_defaults if i not in self.style and i not in self.fips_n
                 and i != "kvarn-control" and i not in self.ds_class] + \
                [i for i in others if i not in self.style and i not in self.with_defaults]
        n_rest = f["services"] - len(self.fips_n)
        rest = others[:n_rest]
        assert len(rest) == n_rest, (self.pid, len(rest), n_rest)
        left = f["total"] - sum(self.fips_n.values())
        if self.pid == "zarq-us-gov":
            # Two regions: two entries each but for two services.
            counts = [2] * n_rest
            for j in range(2 * n_rest - left):
                counts[-1 - j] = 1
        else:
            cap = min(len(regs) - 1, 27) if self.big else len(regs)
            counts = distribute(self.rand, [1] * n_rest, [cap] * n_rest, left)
        for sid, n in zip(rest, counts):
            self.fips_n[sid] = n
        assert sum(self.fips_n.values()) == f["total"], self.pid
        # FIPS host styles: the ordinary host in the number of entries asked.
        ordinary_left = f["ordinary"] - sum(self.fips_n[i] for i in self.fips_n
                                            if self.style.get(i) == "ordinary")
        for sid in rest:
            if ordinary_left <= 0:
                break
            if sid not in self.style and self.fips_n[sid] <= ordinary_left and \
                    sid not in self.ds_n:
                self.style[sid] = "ordinary"
                ordinary_left -= self.fips_n[sid]
        assert ordinary_left == 0, (self.pid, ordinary_left)
        for sid in self.fips_n:
            self.style.setdefault(sid, "std")
        # Alias forms: "<region>-fips" for the services and entries asked.
        n_suffix, e_suffix = plan["suffix"]
        aliased = [i for i in self.fips_n if i not in self.no_alias]
        self.alias_form = {i: "prefix" for i in aliased}
        if not n_suffix:
            return
        order = self.rand.shuffled(aliased)
        picked = []
        for sid in order:
            if len(picked) == n_suffix - 1:
                break
            if e_suffix - sum(self.fips_n[i] for i in picked) - self.fips_n[sid] >= 1:
                picked.append(sid)
        last = e_suffix - sum(self.fips_n[i] for i in picked)
        extra = [i for i in order if i not in picked and self.fips_n[i] == last]
        assert extra, (self.pid, "no service with %d FIPS entries left" % last)
        for sid in picked + extra[:1]:
            self.alias_form[sid] = "suffix"

    def plan_plain(self):
        """How many plain entries on listed regions each service has."""
        regs = self.regs
        mins, caps = {}, {}
        for sid in self.ids:
            m = max(self.fips_n.get(sid, 0), self.ds_n.get(sid, 0))
            if self.kind[sid] not in ("glob", "pe") and m == 0:
                m = 1
            mins[sid], caps[sid] = m, len(regs)
        if self.plan["kc"]:
            mins["kvarn-control"] = caps["kvarn-control"] = self.plan["kc"]["plain"]
        for sid, n in zip(self.ds_class, self.plan["ds_suffix_plain"]):
            mins[sid] = caps[sid] = n
        if self.big:
            mins[self.big] = len(regs)
        mins[self.min_service] = caps[self.min_service] = 0
        counts = distribute(self.rand, [mins[i] for i in self.ids], [caps[i] for i in self.ids],
                            self.plan["listed_plain"])
        self.plain_regions = {}
        for sid, n in zip(self.ids, counts):
            start = self.rand.below(len(regs))
            order = regs[start:] + regs[:start]
            self.plain_regions[sid] = sorted(order[:n], key=regs.index)

    # --------------------------------------------------------------- hosts

    def host(self, sid, r):
        return "%s.%s.%s" % (sid, r, self.suffix)

    def fips_host(self, sid, r):
        style = self.style.get(sid, "std")
        if style == "ordinary":
            return self.host(sid, r)
        if style == "ds":
            return "%s-fips.%s.%s" % (sid, r, self.ds_suffix)
        if style == "stem":
            return "%s.%s.%s" % (fips_stem(sid, self.fips_in.index(sid)), r, self.suffix)
        return "%s-fips.%s.%s" % (sid, r, self.suffix)

    def put(self, sid, key, variant, body, category):
        assert (key, variant) not in self.entries[sid], (self.pid, sid, key, variant)
        self.entries[sid][(key, variant)] = body
        self.cat[(sid, key, variant)] = category

    # ------------------------------------------------------- listed entries

    def place_listed(self):
        f = self.plan["fips"]
        kk = ["kvarnv4"]
        hostless_left = f["hostless_aliased"]
        deprecated_left = f["deprecated_listed"]
        unscoped_left = f["unscoped_aliases"]
        # Services whose aliases carry no signing region, and those with a
        # deprecated region: chosen among the plain ones with a few entries.
        plain_fips = [i for i in self.fips_n if self.style[i] == "std" and i not in self.role
                      and i not in self.with_defaults and self.kind[i] == "regional"]
        self.unscoped = set()
        for sid in sorted(plain_fips, key=lambda i: (self.fips_n[i], i)):
            if unscoped_left >= self.fips_n[sid]:
                self.unscoped.add(sid)
                unscoped_left -= self.fips_n[sid]
        assert unscoped_left == 0, (self.pid, unscoped_left)
        self.deprecated = [i for i in plain_fips if i not in self.unscoped
                           and self.fips_n[i] >= 2][:deprecated_left]
        assert len(self.deprecated) == deprecated_left, self.pid
        hostless = [i for i in plain_fips if i not in self.unscoped and i not in self.deprecated]
        hostless_ids = set()
        for sid in sorted(hostless, key=lambda i: (self.fips_n[i], i)):
            if hostless_left >= self.fips_n[sid]:
                hostless_ids.add(sid)
                hostless_left -= self.fips_n[sid]
        assert hostless_left == 0, (self.pid, hostless_left)

        for sid in self.ids:
            pr = self.plain_regions[sid]
            for r in pr:
                self.put(sid, r, PLAIN, ep(), "listed")
            fips_regs = pr[:self.fips_n.get(sid, 0)] if self.style.get(sid) != "ds" else \
                pr[-self.fips_n[sid]:]
            assert len(fips_regs) == self.fips_n.get(sid, 0), (self.pid, sid)
            kc = sid == "kvarn-control"
            for r in fips_regs:
                if self.style[sid] == "hostless" or sid in hostless_ids:
                    body = ep()
                elif kc:
                    body = ep(hostname=self.fips_host(sid, r), region=r, sigs=kk)
                else:
                    body = ep(hostname=self.fips_host(sid, r))
                self.put(sid, r, FIPS, body, "fips")
                if sid in self.alias_form:
                    key = ("fips-" + r) if self.alias_form[sid] == "prefix" else (r + "-fips")
                    alias = ep(hostname=self.fips_host(sid, r),
                               region="" if sid in self.unscoped else r,
                               service=SIGNING_NAMES[6] if self.role.get(sid) == "css" else "",
                               deprecated=True)
                    self.put(sid, key, PLAIN, alias, "alias")
            if sid in self.deprecated:
                r = fips_regs[-1]
                self.entries[sid][(r, FIPS)] = dict(self.entries[sid][(r, FIPS)], region=r,
                                                    deprecated=True)
                self.cat[(sid, r, PLAIN)] = "deprecated"
            ds_regs = pr[:self.ds_n.get(sid, 0)]
            fds_regs = pr[:self.fds_n.get(sid, 0)]
            for r in ds_regs:
                if kc:
                    body = ep(hostname="%s.dualstack.%s.%s" % (sid, r, self.suffix), region=r,
                              sigs=kk)
                elif sid in self.ds_stem:
                    body = ep(hostname="%s.%s.%s" % (stem(sid), r, self.ds_suffix))
                else:
                    body = ep(hostname="%s.%s.%s" % (sid, r, self.ds_suffix))
                self.put(sid, r, DS, body, "ds")
            for j, r in enumerate(fds_regs):
                if kc:
                    host = "%s-fips.dualstack.%s.%s" % (sid, r, self.suffix)
                    body = ep(hostname=host, region=r, sigs=kk) if j < 3 and \
                        self.pid == "zarq" else ep(hostname=host)
                else:
                    body = ep(hostname="%s-fips.%s.%s" % (sid, r, self.ds_suffix))
                self.put(sid, r, FDS, body, "fds")

    # ------------------------------------------------------- global entries

    def place_global(self):
        gkey, suffix, home, pid = self.gkey, self.suffix, self.home, self.pid
        pe_ids = [i for i in self.ids if self.svc[i]["pe"]]
        forms = self.plan["global_forms"]
        # us-gov: its global FIPS entries repeat the plain host; three of them
        # have another stem, one the home region's host.
        if pid == "zarq-us-gov":
            order = self.glob_fips[:3] + [i for i in pe_ids if i not in self.glob_fips[:3]]
        else:
            order = pe_ids
        kinds = ["stem"] * forms["stem"] + ["home"] * forms["home"] + ["bare"] * forms["bare"]
        extra = self.of_kind("regional")[0] if pid == "zarq" else None
        holders = order + ([extra] if extra else [])
        assert len(kinds) == len(holders), (pid, len(kinds), len(holders))
        word = pid.replace("zarq-", "").replace("-", "") if pid != "zarq" else "global"
        stems = ["global.%s.%s", "%s-" + word + ".%s"]
        for n, (sid, kind) in enumerate(zip(holders, kinds)):
            if kind == "stem":
                if n % 2 and self.ds_suffix:
                    host = "%s-global.%s" % (sid, self.ds_suffix)
                else:
                    host = stems[n % 2] % (sid, suffix)
            elif kind == "home":
                host = self.host(sid, home)
            else:
                host = "%s.%s" % (sid, suffix)
            scope = home
            if pid == "zarq" and n in (3, 7):
                scope = "us-west-2"
            body = ep(hostname=host, region=scope)
            if pid == "zarq" and n == 5:
                body = ep(hostname=host)         # the one without a signing region
            elif pid == "zarq" and n == 6:
                body = ep(hostname=host, region=scope, sigs=["v2", "v4"])
            elif pid == "zarq-cn" and n == 0:
                body = ep(hostname=host, region=scope, service=SIGNING_NAMES[2])
            self.put(sid, gkey, PLAIN, body, "global")
        for n, sid in enumerate(self.glob_fips):
            if pid == "zarq-us-gov":
                host = self.entries[sid][(gkey, PLAIN)]["hostname"]
            elif n < 5:
                host = "%s-fips.%s" % (sid, suffix)
            else:
                host = "%s-fips.%s.%s" % (sid, home, suffix)
            self.put(sid, gkey, FIPS, ep(hostname=host, region=home), "global")

    # ------------------------------------------------- other "fips" keys

    def count(self, sid):
        return len(self.entries[sid])

    def room(self, sid, n):
        return self.count(sid) + n <= self.plan["max_entries"] - (0 if sid == self.top else 1)

    def place_other_fips(self):
        o = self.plan["other_fips"]
        gkey, home, suffix = self.gkey, self.home, self.suffix
        # The service with the most entries: the one with FIPS everywhere, or
        # the first with both dual-stack variants, or the first FIPS service.
        if self.big:
            self.top = self.big
        else:
            cands = [i for i in self.ids if i in self.fds_n and i != "kvarn-control"] or \
                [i for i in self.alias_form if self.fips_n[i] == max(self.fips_n.values())]
            self.top = cands[0]
        live_left = o["live"]
        made = 0

        def add(sid, key, host, r):
            nonlocal live_left, made
            live = live_left > 0 and made % 4 == 3
            body = ep(hostname=host, region=r, deprecated=not live)
            live_left -= live
            made += 1
            self.put(sid, key, PLAIN, body, "other_fips")

        for n, sid in enumerate(self.glob_fips[:o["global_host"]]):
            key = ("fips-" + gkey) if n % 2 == 0 else (gkey + "-fips")
            add(sid, key, self.entries[sid][(gkey, FIPS)]["hostname"], home)
        word = self.pid.replace("-", "")
        forms = [lambda s, r: "fips-api-" + r, lambda s, r: "api-fips-" + r,
                 lambda s, r: s + "-fips", lambda s, r: "fips." + r,
                 lambda s, r: word + "-fips", lambda s, r: "fips-" + s + "-" + r,
                 lambda s, r: "fips", lambda s, r: "Fips"]
        for style, n_keys in (("stem", o["stem"]), ("std", o["std"])):
            holders = [i for i in self.alias_form if self.style[i] == style
                       and self.plain_regions[i] and i not in self.deprecated]
            if self.top in holders:
                holders.remove(self.top)
                holders.insert(0, self.top)
            n = 0
            while n_keys:
                sid = holders[n % len(holders)]
                form = forms[n % len(forms)]
                n += 1
                r = self.plain_regions[sid][0]
                key = form(sid, r)
                if (key, PLAIN) in self.entries[sid] or not self.room(sid, 1):
                    assert n < 10 * len(holders) * len(forms), (self.pid, "no holder left")
                    continue
                add(sid, key, self.fips_host(sid, r), r)
                n_keys -= 1
        assert live_left == 0, (self.pid, live_left)

    # ------------------------------------------------- pseudo-region keys

    def place_pseudo(self):
        plan, pid, suffix = self.plan, self.pid, self.suffix
        pair_holders = self.pair_only + [
            i for i in self.alias_form if self.plain_regions[i] and i not in self.deprecated
            and i != self.top and self.style[i] != "hostless"]
        if self.top in self.alias_form and pid != "zarq":
            pair_holders.insert(0, self.top)
        state = {"next": 0}

        def pair(key_of):
            while True:
                sid = pair_holders[state["next"] % len(pair_holders)]
                state["next"] += 1
                r = self.plain_regions[sid][0]
                key = key_of(sid, r)
                if (key, PLAIN) not in self.entries[sid] and (key, FIPS) not in self.entries[sid] \
                        and self.room(sid, 2):
                    break
            self.put(sid, key, PLAIN, ep(region=r, deprecated=True), "pair")
            self.put(sid, key, FIPS, ep(hostname="%s-fips.%s.%s" % (sid, r, suffix), region=r,
                                        deprecated=True), "pair")

        for j in range(plan["rw_pairs"]):
            pair(lambda s, r, j=j: (API_WORDS[j % len(API_WORDS)] + "-" + r) if j % 5 else
                 (r + "-secondary"))
        for j in range(plan["dot_pairs"]):
            pair(lambda s, r, j=j: API_WORDS[j % len(API_WORDS)] + "." + r)
        for j in range(plan["single_pairs"]):
            pair(lambda s, r, j=j: [s, pid.replace("-", ""), "api"][j % 3])
        assert all(any(v == FIPS for (_k, v) in self.entries[i]) for i in self.pair_only), pid

        regional = [i for i in self.ids if self.kind[i] in ("regional", "rwd") and
                    self.plain_regions[i] and i not in self.role and i not in self.fips_n]
        spread = iter(regional[::3] + regional[1::3])

        def fresh(key_of):
            while True:
                sid = next(spread)
                key = key_of(sid)
                if (key, PLAIN) not in self.entries[sid] and self.room(sid, 1):
                    return sid, key

        for j in range(plan["rw_live"]):
            word = API_WORDS[j % len(API_WORDS)]
            if word == "prod" and j == 5:
                # The service id before the region, with its ordinary host.
                sid, key = fresh(lambda sid: "%s-%s" % (sid, self.plain_regions[sid][0]))
                r = self.plain_regions[sid][0]
                host = self.host(sid, r)
            else:
                if word == "prod":
                    word = "dataplane"
                sid, key = fresh(lambda sid: "%s-%s" % (word, self.plain_regions[sid][0]))
                r = self.plain_regions[sid][0]
                host = "%s.%s.%s.%s" % (word, sid, r, suffix)
            self.put(sid, key, PLAIN, ep(hostname=host, region=r), "live")
        for j in range(plan["rw_empty"]):
            sid, key = fresh(lambda sid: self.plain_regions[sid][0] + "-secondary")
            self.put(sid, key, PLAIN, ep(), "pseudo_empty")
        for j in range(plan["dot_deprecated"]):
            sid, key = fresh(lambda sid: "old." + self.plain_regions[sid][0])
            r = self.plain_regions[sid][0]
            self.put(sid, key, PLAIN, ep(hostname=self.host(sid, r), region=r, deprecated=True),
                     "dotted")
        for word in plan["single_other"]:
            sid, key = fresh(lambda sid: {"local": "local", "sandbox": "sandbox"}.get(word, sid))
            if word == "local":
                body = ep(hostname="localhost:8000", protocols=["http"], region=self.home)
            elif word == "sandbox":
                body = ep(hostname="%s.sandbox.%s" % (sid, suffix))
            else:
                body = ep(hostname=self.host(sid, self.home), region=self.home)
            self.put(sid, key, PLAIN, body, "single")

    # ------------------------------------------------- plain entry bodies

    def fill_plain_bodies(self):
        pid, home = self.pid, self.home
        for sid in self.ds_class:
            for r in self.plain_regions[sid]:
                self.entries[sid][(r, PLAIN)] = ep(
                    hostname="%s.%s.%s" % (sid, r, self.ds_suffix), region=r)
        if self.plan["kc"]:
            sid = "kvarn-control"
            for j, r in enumerate(self.plain_regions[sid]):
                if j < 20 or pid != "zarq":
                    body = ep(hostname=self.host(sid, r), region=r, sigs=["kvarnv4"])
                elif j == 20:
                    body = ep(sigs=["kvarnv4"], ssl=self.shared.entry_ssl.pop())
                else:
                    body = ep(sigs=["kvarnv4"])
                self.entries[sid][(r, PLAIN)] = body
        for sid in self.deprecated:
            r = self.plain_regions[sid][self.fips_n[sid] - 1]
            self.entries[sid][(r, PLAIN)] = ep(protocols=self.shared.entry_protocols.pop(0), region=r,
                                               deprecated=True)
        # Services that take part in no other group, walked in a fixed order.
        cands = [i for i in self.rand.shuffled(self.ids) if i not in self.role
                 and i not in self.deprecated and self.plain_regions[i]]
        for group, n in [(g, n) for p, g, n in PLAIN_GROUPS if p == pid]:
            while n:
                sid = cands.pop(0)
                for r in self.plain_regions[sid]:
                    if not n:
                        break
                    if group == "pinned" and r == home:
                        continue
                    if self.entries[sid][(r, PLAIN)] != ep():
                        continue
                    self.entries[sid][(r, PLAIN)] = self.plain_body(group, sid, r)
                    n -= 1

    def plain_body(self, group, sid, r):
        if group == "own":
            return ep(hostname=self.host(sid, r), region=r)
        if group == "pinned":
            return ep(hostname=self.host(sid, r), region=self.home)
        if group == "stem":
            return ep(hostname="%s.%s.%s" % (stem(sid), r, self.suffix), region=r)
        if group == "host":
            return ep(hostname=self.host(sid, r))
        if group == "host_ssl":
            return ep(hostname=self.host(sid, r), protocols=self.shared.entry_protocols.pop(0),
                      ssl=self.shared.entry_ssl.pop())
        if group == "protocols":
            return ep(protocols=self.shared.entry_protocols.pop(0))
        if group == "protocols_ssl":
            return ep(protocols=self.shared.entry_protocols.pop(0), ssl=self.shared.entry_ssl.pop(0))
        return ep(protocols=self.shared.entry_protocols.pop(0), region=r)

    def check(self):
        counts = [self.count(i) for i in self.ids]
        limit = self.plan["max_entries"]
        assert max(counts) == limit, (self.pid, max(counts))
        assert min(counts) == 1, (self.pid, min(counts))


class Shared:
    """The values handed out in turn across the partitions."""

    def __init__(self):
        self.plain_shapes = list(PLAIN_DEFAULT_SHAPES)
        self.default_protocols = list(DEFAULT_PROTOCOLS)
        self.ssl_defaults = list(SSL_DEFAULTS)
        self.fips_extras = list(FIPS_DEFAULT_EXTRA)
        self.entry_protocols = list(ENTRY_PROTOCOLS)
        self.entry_ssl = list(ENTRY_SSL)
        self.turn = {"name": -1, "fips": -1}

    def signing_name(self):
        self.turn["name"] += 1
        return SIGNING_NAMES[self.turn["name"] % len(SIGNING_NAMES)]

    def fips_extra(self):
        """The extra field of every third FIPS default, while there are any."""
        self.turn["fips"] += 1
        if self.turn["fips"] % 3 or not self.fips_extras:
            return ""
        return self.fips_extras.pop(0)

    def check_spent(self):
        for name in ("plain_shapes", "default_protocols", "ssl_defaults", "fips_extras",
                     "entry_protocols", "entry_ssl"):
            assert not getattr(self, name), (name, getattr(self, name))


def build_partition(index, prow, vocab, shared):
    pid, _name, suffix, _ds, _rx, regions, n_services, _g = prow
    if n_services == 0:
        return {}
    services = fixed_services(pid, suffix, regions)
    filler = Filler(index, prow, vocab, shared, services)
    services.update(filler.svc)
    return services

# ------------------------------------------------------------------ output
#
# The tables hold no pointers: texts are offsets into one pool, lists are
# indexes into a fixed list table, rows refer to each other by index. Every
# row carries a comment with its texts, so a diff shows what changed.

def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cchar(c):
    return "'" + {"\\": "\\\\", "'": "\\'"}.get(c, c) + "'"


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
    shared = Shared()
    model = []
    for i, prow in enumerate(PARTITIONS):
        model.append((prow, build_partition(i, prow, vocab, shared)))
    shared.check_spent()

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

    # The pool: every text once, one per line, as character constants. A
    # string literal would be one of some 80 000 characters, and compilers
    # need to take only 65 536 (clang's -Wpedantic says so); adjacent
    # literals join into one, so splitting the text would not help.
    pt = [HEADER, '#include "zarqsdk/zarq/endpoints/model_gen.h"\n\n',
          "namespace zarq::endpoints::generated {\n\n",
          "// Each line: the characters of one text, its offset and the text.\n",
          "constexpr char kPool[] = {\n"]
    offset = 0
    for text in pool.texts:
        pt.append("    %s,  // %d %s\n" % (", ".join(cchar(c) for c in text), offset, cstr(text)))
        offset += len(text)
    pt.append("    '\\0',\n};\n\n}  // namespace zarq::endpoints::generated\n")
    write(args.out, "model_gen_pool.cc", "".join(pt))
    write(args.out, "model_gen.h", "".join(decl))

    # Remove chunks left from an earlier, longer run.
    n = len(chunks) + 1
    while os.path.exists(os.path.join(args.out, "model_gen_entries_%d.cc" % n)):
        os.remove(os.path.join(args.out, "model_gen_entries_%d.cc" % n))
        n += 1


if __name__ == "__main__":
    main()
