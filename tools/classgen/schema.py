"""Loader of the class schema: TOML files -> checked model.

Model overview (all names as written in the schema):
  Schema.types      name -> NamedType (builtin, id, extern, alias, opaque,
                    template, enum, record)
  Schema.records    name -> Record, in file order (files sorted by name)
  Schema.families   list of Family (block, entity, item, order, task)
  Schema.object_types   classes numbered by OBJECT_TYPE, in order

A member type is a TypeRef parsed from its text:
  "name"              a named type
  "[N]T"              fixed array of N elements
  "[..]T"             growable array
  "*T"                pointer
  "map[K]V"           hash table from K to V
"""

from __future__ import annotations

import re
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

BUILTINS = {
    # name: (kind, c++ spelling, signed)
    "u8": ("INTEGER", "u8", False),
    "u16": ("INTEGER", "u16", False),
    "u32": ("INTEGER", "u32", False),
    "u64": ("INTEGER", "u64", False),
    "s8": ("INTEGER", "s8", True),
    "s16": ("INTEGER", "s16", True),
    "s32": ("INTEGER", "s32", True),
    "s64": ("INTEGER", "s64", True),
    "f32": ("FLOAT", "f32", True),
    "f64": ("FLOAT", "f64", True),
    "bool": ("BOOL", "bool", False),
    "string": ("STRING", "std::string", False),
    "Type": ("CLASS", "Type", False),
}

KNOWN_MEMBER_NOTES = {"JsonIgnore", "Json", "NoNetworking", "Networking", "Editor", "DbTypeName",
                      "DbCustomJson"}
KNOWN_CLASS_NOTES = {"Storage", "ExplicitStorage", "GeneratedStorage", "StorageAdd", "FindById",
                     "RemoveById", "FindByPosition", "BlockHelpers", "Replicate", "Persist", "Default",
                     "ItemNameLookup", "TradeableOrderBooks", "Tradeable", "NoNetworking", "JsonIgnore"}


class SchemaError(Exception):
    pass


@dataclass
class TypeRef:
    kind: str  # "named", "fixed", "growable", "pointer", "table"
    name: str = ""  # for named
    element: "TypeRef | None" = None
    key: "TypeRef | None" = None
    count: int = 0

    def text(self) -> str:
        if self.kind == "named":
            return self.name
        if self.kind == "fixed":
            return f"[{self.count}]{self.element.text()}"
        if self.kind == "growable":
            return f"[..]{self.element.text()}"
        if self.kind == "pointer":
            return f"*{self.element.text()}"
        return f"map[{self.key.text()}]{self.element.text()}"


_TABLE = re.compile(r"^map\[([^\]]+)\](.+)$")
_FIXED = re.compile(r"^\[(\d+)\](.+)$")


def parse_type(text: str) -> TypeRef:
    text = text.strip()
    m = _TABLE.match(text)
    if m:
        return TypeRef("table", key=parse_type(m.group(1)), element=parse_type(m.group(2)))
    if text.startswith("[..]"):
        return TypeRef("growable", element=parse_type(text[4:]))
    m = _FIXED.match(text)
    if m:
        return TypeRef("fixed", count=int(m.group(1)), element=parse_type(m.group(2)))
    if text.startswith("*"):
        return TypeRef("pointer", element=parse_type(text[1:]))
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", text):
        raise SchemaError(f"bad type text {text!r}")
    return TypeRef("named", name=text)


@dataclass
class Member:
    name: str
    type: TypeRef
    notes: list[str] = field(default_factory=list)
    class_map: str | None = None  # enum whose map serves a Type member
    using: bool = False  # the embedded base


@dataclass
class Family:
    name: str  # "block"
    base: str  # "Block"
    enum: str  # "BLOCK_TYPE"
    field: str  # "block_type"
    member: str  # "block"
    classes: list[str]
    kinds: list[str]
    storage: str | None
    storage_fields: list[str]  # declared order of the storage arrays
    indexed: bool = False  # an id index is kept beside the storage


@dataclass
class Record:
    name: str
    members: list[Member]  # declared members; the embedded base first when there is one
    notes: list[str] = field(default_factory=list)
    base: str | None = None
    init: dict = field(default_factory=dict)
    root: bool = False
    family: Family | None = None  # set on a family base
    family_of: Family | None = None  # set on a concrete class
    source: str = ""
    generated: bool = False

    def own_members(self) -> list[Member]:
        return [m for m in self.members if not m.using]


@dataclass
class NamedType:
    name: str
    kind: str  # builtin, id, extern, alias, opaque, template, enum, record
    cpp: str = ""
    include: str | None = None
    # builtin
    type_kind: str = ""
    signed: bool = False
    # extern record
    members: list[Member] = field(default_factory=list)
    # alias
    target: TypeRef | None = None
    # template
    element: TypeRef | None = None
    init: str | None = None
    # enum
    values: list[tuple[str, int]] = field(default_factory=list)
    flags: bool = False


@dataclass
class Schema:
    types: dict[str, NamedType]
    records: dict[str, Record]
    families: list[Family]
    object_type_enum: str
    object_types: list[str]
    sources: list[Path]

    def record(self, name: str) -> Record:
        return self.records[name]

    def family_by_base(self, base: str) -> Family | None:
        for f in self.families:
            if f.base == base:
                return f
        return None

    def object_classes(self) -> list[str]:
        """The object classes: the object-level classes and every concrete family class."""
        out = list(self.object_types)
        for f in self.families:
            out += f.classes
        return out

    def enums(self) -> list[NamedType]:
        return [t for t in self.types.values() if t.kind == "enum"]

    def tradeable(self) -> list[str]:
        """Classes noted Tradeable, in the order of those notes (declaration order)."""
        return [r.name for r in self.records.values() if "Tradeable" in r.notes]

    def member_type_named(self, ref: TypeRef) -> NamedType | None:
        return self.types.get(ref.name) if ref.kind == "named" else None


def _members(raw: list, where: str) -> list[Member]:
    out = []
    seen = set()
    for m in raw:
        unknown = set(m) - {"name", "type", "notes", "class_map"}
        if unknown:
            raise SchemaError(f"{where}: unknown member keys {sorted(unknown)}")
        name = m["name"]
        if name in seen:
            raise SchemaError(f"{where}: member {name} declared twice")
        seen.add(name)
        notes = list(m.get("notes", []))
        for n in notes:
            if n not in KNOWN_MEMBER_NOTES:
                raise SchemaError(f"{where}.{name}: unknown member note {n!r}")
        out.append(Member(name=name, type=parse_type(m["type"]), notes=notes, class_map=m.get("class_map")))
    return out


def load_schema(folder: Path) -> Schema:
    files = sorted(Path(folder).glob("*.toml"))
    if not files:
        raise SchemaError(f"no schema files in {folder}")
    types: dict[str, NamedType] = {}
    records: dict[str, Record] = {}
    family_specs = []
    object_types: list[str] = []
    object_type_enum = ""

    def add_type(t: NamedType):
        if t.name in types:
            raise SchemaError(f"type {t.name} defined twice")
        types[t.name] = t

    for name, (kind, cpp, signed) in BUILTINS.items():
        add_type(NamedType(name=name, kind="builtin", cpp=cpp, type_kind=kind, signed=signed))

    for path in files:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        allowed = {"id", "extern", "alias", "opaque", "template", "enum", "record", "object_types",
                   "object_type_enum"}
        unknown = set(doc) - allowed
        if unknown:
            raise SchemaError(f"{path.name}: unknown top-level keys {sorted(unknown)}")
        for i in doc.get("id", []):
            add_type(NamedType(name=i["name"], kind="id", cpp=i["name"]))
        for e in doc.get("extern", []):
            add_type(NamedType(name=e["name"], kind="extern", cpp=e.get("cpp", e["name"]), include=e.get("include"),
                               members=_members(e.get("members", []), e["name"])))
        for a in doc.get("alias", []):
            add_type(NamedType(name=a["name"], kind="alias", cpp=a["name"], target=parse_type(a["type"])))
        for o in doc.get("opaque", []):
            add_type(NamedType(name=o["name"], kind="opaque", cpp=o["name"], include=o.get("include")))
        for t in doc.get("template", []):
            add_type(NamedType(name=t["name"], kind="template", cpp=t["cpp"], include=t.get("include"),
                               element=parse_type(t["element"]), init=t.get("init")))
        for e in doc.get("enum", []):
            values = [(str(n), int(v)) for n, v in e["values"]]
            if len({n for n, _ in values}) != len(values):
                raise SchemaError(f"enum {e['name']}: duplicate value name")
            add_type(NamedType(name=e["name"], kind="enum", cpp=e["name"], values=values,
                               flags=bool(e.get("flags", False))))
        if "object_types" in doc:
            object_types = list(doc["object_types"])
            object_type_enum = doc["object_type_enum"]
        for r in doc.get("record", []):
            unknown = set(r) - {"name", "base", "base_member", "base_notes", "notes", "init", "members", "family",
                                "root"}
            if unknown:
                raise SchemaError(f"{path.name}: record {r.get('name')}: unknown keys {sorted(unknown)}")
            name = r["name"]
            members = _members(r.get("members", []), name)
            base = r.get("base")
            if base:
                base_notes = list(r.get("base_notes", []))
                members.insert(0, Member(name=r.get("base_member", "object"), type=parse_type(base),
                                         notes=base_notes, using=True))
            notes = list(r.get("notes", []))
            for n in notes:
                if n not in KNOWN_CLASS_NOTES:
                    raise SchemaError(f"record {name}: unknown class note {n!r}")
            rec = Record(name=name, members=members, notes=notes, base=base, init=dict(r.get("init", {})),
                         root=bool(r.get("root", False)), source=path.name)
            if name in records:
                raise SchemaError(f"record {name} defined twice")
            records[name] = rec
            add_type(NamedType(name=name, kind="record", cpp=name))
            if "family" in r:
                family_specs.append((rec, r["family"]))

    families = []
    for rec, spec in family_specs:
        classes = list(spec["classes"])
        fam = Family(name=spec["member"], base=rec.name, enum=spec["enum"], field=spec["field"],
                     member=spec["member"], classes=classes,
                     kinds=list(spec.get("kinds", [c.lower() for c in classes])),
                     storage=spec.get("storage"),
                     storage_fields=list(spec.get("storage_fields", classes)),
                     indexed=bool(spec.get("indexed", False)))
        rec.family = fam
        families.append(fam)
        if sorted(fam.storage_fields) != sorted(fam.classes) or len(fam.kinds) != len(fam.classes):
            raise SchemaError(f"family {fam.base}: storage_fields/kinds must list the family's classes")
        for c in classes:
            if c not in records:
                raise SchemaError(f"family {fam.base}: class {c} has no record")
            cr = records[c]
            if cr.base != rec.name:
                raise SchemaError(f"class {c} must embed {rec.name}")
            cr.members[0].name = fam.member if cr.members[0].name == "object" else cr.members[0].name
            cr.family_of = fam
        # every record embedding the base must be in the family
        for r in records.values():
            if r.base == rec.name and r.name not in classes:
                raise SchemaError(f"record {r.name} embeds {rec.name} but is not in its family")
        add_type(NamedType(name=fam.enum, kind="enum", cpp=fam.enum,
                           values=[("NONE", 0)] + [(c.upper(), i + 1) for i, c in enumerate(classes)]))

    if not object_types:
        raise SchemaError("object_types is missing")
    add_type(NamedType(name=object_type_enum, kind="enum", cpp=object_type_enum,
                       values=[("NONE", 0)] + [(c.upper(), i + 1) for i, c in enumerate(object_types)]))

    schema = Schema(types=types, records=records, families=families, object_type_enum=object_type_enum,
                    object_types=object_types, sources=files)
    _add_order_book_set(schema)
    _check(schema)
    return schema


def _add_order_book_set(schema: Schema):
    """TradeableOrderBooks: one order book per Tradeable class, in note order."""
    carriers = [r for r in schema.records.values() if "TradeableOrderBooks" in r.notes]
    if not carriers:
        return
    tradeable = schema.tradeable()
    members = [Member(name=c.lower(), type=TypeRef("named", name="OrderBook")) for c in tradeable]
    rec = Record(name="OrderBookSet", members=members, init={f"{c.lower()}.item_type": c for c in tradeable},
                 source="(TradeableOrderBooks)", generated=True)
    schema.records["OrderBookSet"] = rec
    schema.types["OrderBookSet"] = NamedType(name="OrderBookSet", kind="record", cpp="OrderBookSet")


def _resolve(schema: Schema, ref: TypeRef, where: str):
    if ref.kind == "named":
        if ref.name not in schema.types:
            raise SchemaError(f"{where}: unknown type {ref.name}")
        return
    if ref.key:
        _resolve(schema, ref.key, where)
    _resolve(schema, ref.element, where)


def _check(schema: Schema):
    enum_names = {t.name for t in schema.enums()}
    for rec in schema.records.values():
        for m in rec.members:
            _resolve(schema, m.type, f"{rec.name}.{m.name}")
            if m.class_map and m.class_map not in enum_names:
                raise SchemaError(f"{rec.name}.{m.name}: unknown class map {m.class_map}")
        if rec.base and rec.base not in schema.records:
            raise SchemaError(f"{rec.name}: base {rec.base} is not a record")
        for path in rec.init:
            resolve_init_path(schema, rec, path)
    for t in schema.types.values():
        for m in t.members:
            _resolve(schema, m.type, f"{t.name}.{m.name}")
        if t.target:
            _resolve(schema, t.target, t.name)
        if t.element:
            _resolve(schema, t.element, t.name)
    for c in schema.object_types:
        if c not in schema.records or schema.records[c].base != "Object":
            raise SchemaError(f"object type {c} must be a record embedding Object")
    for fam in schema.families:
        if fam.base not in schema.object_types:
            raise SchemaError(f"family base {fam.base} must be an object type")


_PATH_PART = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)((?:\[\d+\])*)$")


def record_members_flat(schema: Schema, rec: Record) -> list[Member]:
    """Members reachable in a record, embedded bases expanded in place."""
    out = []
    for m in rec.members:
        if m.using:
            out += record_members_flat(schema, schema.records[m.type.name])
        else:
            out.append(m)
    return out


def _members_of(schema: Schema, name: str) -> list[Member]:
    t = schema.types[name]
    if t.kind == "record":
        return record_members_flat(schema, schema.records[name])
    if t.kind == "alias":
        return _members_of(schema, t.target.name)
    return t.members


def resolve_init_path(schema: Schema, rec: Record, path: str) -> TypeRef:
    """Type of the member that an initializer path names ("tool.capabilities[0].action")."""
    members = record_members_flat(schema, rec)
    ref = None
    for part in path.split("."):
        m = _PATH_PART.match(part)
        if not m:
            raise SchemaError(f"{rec.name}: bad initializer path {path!r}")
        found = [x for x in members if x.name == m.group(1)]
        if not found:
            raise SchemaError(f"{rec.name}: initializer path {path!r} names no member")
        ref = found[0].type
        for _ in re.findall(r"\[(\d+)\]", m.group(2)):
            if ref.kind != "fixed":
                raise SchemaError(f"{rec.name}: {path!r} indexes a member that is not a fixed array")
            ref = ref.element
        if ref.kind == "named" and schema.types[ref.name].kind in ("record", "extern", "alias"):
            members = _members_of(schema, ref.name)
        else:
            members = []
    return ref
