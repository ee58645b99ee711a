import pickle

import pytest

from corvane.utils import exception as ex


def test_family_shape():
    assert issubclass(ex.ZMException, Exception)
    assert issubclass(ex.APIException, ex.ZMException)
    assert issubclass(ex.TradeException, ex.ZMException)
    assert issubclass(ex.OrderException, ex.TradeException)
    assert not issubclass(ex.APIException, ex.TradeException)
    for name in ("ZMException", "APIException", "TradeException", "OrderException"):
        cls = getattr(ex, name)
        assert cls.__module__ == "corvane.utils.exception"
        assert cls.__qualname__ == name
    assert ex.TradeException.__doc__ == "交易API通用异常"
    assert ex.ZMException.__doc__ is None
    assert ex.APIException.__doc__ is None
    assert ex.OrderException.__doc__ is None


@pytest.mark.parametrize("message", ["失败", {"code": 1}, 42])
def test_message_kept_unchanged(message):
    e = ex.APIException(message)
    assert e.error is message
    assert e.args == (message,)
    assert str(e) == str(message)
    assert repr(e) == "APIException(%r)" % (message,)


def test_keyword_error_leaves_args_empty():
    e = ex.APIException(error="x")
    assert e.error == "x"
    assert e.args == ()
    assert str(e) == ""


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing 1 required positional argument: 'error'"),
        ((1, 2), {}, "takes 2 positional arguments but 3 were given"),
        ((), {"msg": 1}, "got an unexpected keyword argument 'msg'"),
        ((1,), {"error": 2}, "got multiple values for argument 'error'"),
        # keyword errors are reported before too many positional arguments
        ((1, 2), {"msg": 1}, "got an unexpected keyword argument 'msg'"),
        ((1, 2), {"error": 3}, "got multiple values for argument 'error'"),
    ],
)
@pytest.mark.parametrize("cls", [ex.ZMException, ex.OrderException])
def test_wrong_construction_raises_type_error(cls, args, kwargs, message):
    # The interpreter's own wording for a wrong call of the inherited initialiser.
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == "ZMException.__init__() " + message


def test_raising_bare_class_is_type_error():
    with pytest.raises(TypeError):
        raise ex.TradeException


def test_catching():
    with pytest.raises(ex.TradeException):
        raise ex.OrderException("o")
    with pytest.raises(ex.ZMException):
        raise ex.OrderException("o")
    with pytest.raises(ex.APIException):
        try:
            raise ex.APIException("a")
        except ex.TradeException:  # must not catch a sibling
            pytest.fail("APIException caught as TradeException")


@pytest.mark.parametrize("cls", [ex.ZMException, ex.APIException, ex.TradeException, ex.OrderException])
def test_pickle_round_trip(cls):
    e = pickle.loads(pickle.dumps(cls("消息")))
    assert type(e) is cls
    assert e.error == "消息" and e.args == ("消息",)
