from murvel.utils import get_outer_frame_variables

MODULE_NAME = "module"
both = "global"


def test_locals_over_globals_in_a_fresh_dict():
    both = "local"  # noqa: F841
    only_local = 1  # noqa: F841
    env = get_outer_frame_variables()
    assert env["only_local"] == 1
    assert env["both"] == "local"
    assert env["MODULE_NAME"] == "module"
    assert type(env) is dict
    env["added"] = True
    assert "added" not in globals()
    assert get_outer_frame_variables() is not get_outer_frame_variables()


def test_module_level_caller_sees_its_globals():
    namespace = {"__name__": "user", "x": 3, "get_outer_frame_variables": get_outer_frame_variables}
    exec("env = get_outer_frame_variables()", namespace)
    assert namespace["env"]["x"] == 3
