"""The scalar, list and stream node kinds: their ports and cache modes in the catalogue.
(A kind without a run fails to link; the engine's records and cache-mode table follow
the catalogue for every kind, tests/cpp/graph/nodes_kinds_test.cpp.)"""

KINDS_BY_PORTS = {
    0: "BoolConstant CharacterConstant DictionaryCreate FloatConstant FloatListConstant FloatListEmpty Input "
       "IntConstant IntListConstant IntListEmpty NullValue Pi StringConstant StringListEmpty",
    1: "Abs Bounds2fHeight Bounds2fMinX Bounds2fMinY Bounds2fWidth FloatCos FloatRoundToInt FloatSin "
       "FloatSquareRoot FloatSquared IntAbs IntToFloat LMSAAlpha LMSAL LMSAM LMSAS ListFirst ListLength "
       "ListToStream Not ObjectToList ObjectToStream OkLabAA OkLabAAlpha OkLabAB OkLabAL SequenceDuration "
       "StreamCollect StreamFirst StringToCharacter StringToCharacterList Vector2fX Vector2fY Vector2iX Vector2iY "
       "Vector3fX Vector3fY Vector3fZ XYZAAlpha XYZAX XYZAY XYZAZ",
    2: "And CurveEvaluate FloatAdd FloatDivide FloatEquals FloatGreaterThan FloatGreaterThanOrEqual FloatLessThan "
       "FloatLessThanOrEqual FloatMax FloatMin FloatMultiply FloatPow FloatSubtract IntAdd IntEquals "
       "IntGreaterThan IntGreaterThanOrEqual IntLessThan IntLessThanOrEqual IntMax IntMin IntMultiply IntRange "
       "IntSubtract ListAppend ListGet OkLabHistLightnessQuantile Or Point2fDistance Point2iDistance Xor",
    3: "DictionaryAdd FloatLerp If StreamFilter StreamMap",
    5: "StreamFold",
}

CACHED = set("Bounds2fHeight Bounds2fMinX Bounds2fMinY Bounds2fWidth If ListAppend ListFirst ListGet ListLength "
             "OkLabHistLightnessQuantile SequenceDuration StreamCollect StreamFirst StreamFold StringToCharacter "
             "StringToCharacterList".split())


def all_kinds():
    return {name: ports for ports, names in KINDS_BY_PORTS.items() for name in names.split()}


def test_each_kind_of_the_table_has_its_port_count_and_cache_mode(catalogue):
    # Which kinds the table must hold is read from the catalogue (the test below); each
    # is listed once, under its port count.
    listed = [name for names in KINDS_BY_PORTS.values() for name in names.split()]
    assert sorted({name for name in listed if listed.count(name) > 1}) == [], "kinds listed twice"
    kinds = all_kinds()
    wrong = []
    for name, ports in kinds.items():
        kind = catalogue.kind_by_name[name]
        if len(kind.ports) != ports:
            wrong.append((name, "ports", len(kind.ports)))
        if kind.cache_mode != (0 if name in CACHED else 1):
            wrong.append((name, "cache_mode", kind.cache_mode))
    assert wrong == []


# The family: every kind giving a value of these families (the value, its list or its
# stream) or a generic value, but for the kinds below, tested with their own families.
FAMILIES = {"Bool", "Character", "Dictionary", "Float", "Int", "Null", "String"}
OUTSIDE = {"BytesSaveToPath": "a file node (its String is the path it wrote)"}


def in_family(kind):
    output = kind.output
    return output.kind != "Concrete" or output.type.family in FAMILIES


def test_every_kind_of_the_family_has_a_row(catalogue):
    kinds = all_kinds()
    without_row = [k.name for k in catalogue.kinds if in_family(k) and k.name not in kinds and k.name not in OUTSIDE]
    assert without_row == [], "kinds of the family without a row in KINDS_BY_PORTS"
    outside = [name for name in kinds if name not in catalogue.kind_by_name or not in_family(catalogue.kind_by_name[name])]
    assert outside == [], "rows of KINDS_BY_PORTS that are not kinds of the family"
    assert all(name in catalogue.kind_by_name and name not in kinds for name in OUTSIDE)
